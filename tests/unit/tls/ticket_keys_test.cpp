#include "tls/ticket_keys.hpp"

#include <gtest/gtest.h>

namespace nprh::tls {
namespace {

using namespace std::chrono_literals;

// A ticket sealed under one key opens while that key is current or the previous one, and is
// renewed in the second period; after that it starts a full handshake.
TEST(TicketKeys, RotatesEveryPeriodAndKeepsThePreviousKeyForOpening) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  TicketKeys keys([&] { return now; });
  const auto first = keys.sealing_key();

  struct Step {
    std::chrono::hours advance;
    bool opens;
    bool renew;
    bool sealing_changed;
  };
  const Step steps[] = {
      {11h, true, false, false},  // inside the first period
      {1h, true, true, true},     // rotated: the first key is the previous one
      {11h, true, true, false},
      {1h, false, false, true},  // rotated again: the first key is gone
  };
  auto sealing = first;
  for (const auto& step : steps) {
    now += step.advance;
    const auto found = keys.opening_key(first.name.data());
    ASSERT_EQ(found.has_value(), step.opens) << step.advance.count();
    if (found) {
      EXPECT_EQ(found->renew, step.renew);
      EXPECT_EQ(found->key.cipher_key, first.cipher_key);
      EXPECT_EQ(found->key.mac_key, first.mac_key);
    }
    const auto current = keys.sealing_key();
    EXPECT_EQ(current.name != sealing.name, step.sealing_changed);
    sealing = current;
  }
}

TEST(TicketKeys, AfterALongIdleTimeNoOldKeyOpens) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  TicketKeys keys([&] { return now; });
  const auto first = keys.sealing_key();
  now += 30h;
  EXPECT_FALSE(keys.opening_key(first.name.data()).has_value());
  EXPECT_NE(keys.sealing_key().name, first.name);
}

TEST(TicketKeys, UnknownNameDoesNotOpen) {
  TicketKeys keys;
  auto name = keys.sealing_key().name;
  name[0] ^= 1;
  EXPECT_FALSE(keys.opening_key(name.data()).has_value());
}

}  // namespace
}  // namespace nprh::tls
