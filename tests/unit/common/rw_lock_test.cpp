#include "common/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/wait.hpp"

namespace nprh {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

TEST(RwLock, AWaitingWriterKeepsNewReadersOut) {
  RwLock lock;
  std::atomic<bool> written{false};
  std::thread writer;
  {
    RwLock::Read reading(lock);
    {
      RwLock::TryRead second_reader(lock);
      EXPECT_TRUE(second_reader.owns_lock());  // readers share
    }
    writer = std::thread([&] {
      RwLock::Write writing(lock);
      written = true;
    });
    // Once the writer queues, readers that come later must wait behind it, or a steady flow
    // of status queries would hold it off for ever.
    EXPECT_TRUE(wait_until([&] { return !RwLock::TryRead(lock).owns_lock(); }, 10s));
    EXPECT_FALSE(written);
  }
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(RwLock::TryRead(lock).owns_lock());
}

}  // namespace
}  // namespace nprh
