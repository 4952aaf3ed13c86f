// The pump over a real loopback socket, driven by a protocol of the test's making: whatever the
// protocol takes of each slice and however full it says its own output queue is, every byte
// the peer sends reaches it once and in order, and the reader never waits for a write that is
// not under way.
#include "net/transport_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes at most `max_take` bytes of each slice it is offered, writes nothing, and says its
// output queue is full as long as `queue_full`.
class ScriptedProtocol final : public PumpedProtocol {
 public:
  ScriptedProtocol(std::size_t max_take, bool queue_full)
      : max_take_(max_take), queue_full_(queue_full) {}

  std::optional<std::size_t> take_input(std::span<const std::uint8_t> input) override {
    const std::size_t n = std::min(input.size(), max_take_);
    received.append(reinterpret_cast<const char*>(input.data()), n);
    return n;
  }
  void input_taken() override {}
  bool take_output(std::string&, std::size_t) override { return true; }
  [[nodiscard]] bool output_queue_full() const override { return queue_full_; }
  [[nodiscard]] bool finished() const override { return false; }
  void reading_changed(bool) noexcept override {}
  void transport_closed() noexcept override { closed = true; }

  std::string received;
  bool closed = false;

 private:
  const std::size_t max_take_;
  const bool queue_full_;
};

class Owner final : public ManagedConnection {
 public:
  explicit Owner(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  [[nodiscard]] asio::any_io_executor executor() const override { return executor_; }
  void begin_drain() override {}
  void evict() override {
    if (pump) pump->close();
  }
  Pump* pump = nullptr;

 private:
  asio::any_io_executor executor_;
};

TEST(TransportPump, EveryByteReachesTheProtocolOnceAndInOrder) {
  struct Case {
    std::string name;
    std::size_t max_take;
    bool queue_full;
  };
  const std::vector<Case> cases{
      {"whole slices", 1 << 20, false},
      {"a protocol that takes part of each slice", 7, false},
      {"an output queue full while no write is under way", 1 << 20, true},
  };
  for (const Case& c : cases) {
    asio::io_context context(1);
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    test::LoopbackConnection peer(acceptor.local_endpoint().port());
    ASSERT_TRUE(peer.connected()) << c.name;
    ScriptedProtocol protocol(c.max_take, c.queue_full);
    auto pump = make_pump(acceptor.accept(), protocol,
                          {.read_buffer = 4096,
                           .receive_slice = 1024,
                           .pending_output = 64 * 1024,
                           .write_stall = 10s});
    auto owner = std::make_shared<Owner>(context.get_executor());
    owner->pump = pump.get();
    asio::co_spawn(context, pump->run(owner), asio::detached);

    std::string sent;
    for (int i = 0; sent.size() < 20'000; ++i) sent += std::to_string(i) + ",";
    ASSERT_TRUE(peer.send(sent)) << c.name;
    EXPECT_TRUE(test::wait_until(
        [&] {
          (void)context.poll();
          return protocol.received.size() >= sent.size();
        },
        10s))
        << c.name << ": " << protocol.received.size() << " of " << sent.size();
    EXPECT_EQ(protocol.received, sent) << c.name;

    pump->close();
    EXPECT_TRUE(protocol.closed) << c.name;
    (void)context.poll();
  }
}

}  // namespace
}  // namespace nprh::net
