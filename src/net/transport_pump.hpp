#pragma once
// A connection's transport: reads from its byte stream and feeds the input to the protocol in
// slices, taking the protocol's output after each; writes the output at once where the stream
// takes it, else with one write under way at a time; reads nothing more while output is
// backed up behind that write; and closes the stream when a write makes no progress for the
// write stall (its peer has stopped reading) or the protocol has nothing more to do. Knows
// nothing of what the bytes mean. Not thread-safe: everything runs on the stream's executor.
//
// The stream is any asio byte stream with a ByteStream<Stream> (net/byte_stream.hpp).

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "metrics/counts.hpp"
#include "net/byte_stream.hpp"
#include "net/connection_registry.hpp"
#include "net/serve_connections.hpp"

namespace nprh::net {

// What a pump feeds and drains.
class PumpedProtocol {
 public:
  // Takes input; returns how much of it was taken (all, unless the protocol paused), or
  // nothing once the connection is to close (a protocol violation: nothing more to say). An
  // exception is a failure of the connection, which leaves the pump's run() with it.
  virtual std::optional<std::size_t> take_input(std::span<const std::uint8_t> input) = 0;
  // After the input of one read was taken, before its output is written.
  virtual void input_taken() = 0;
  // Appends output to `out` until it holds `limit` bytes or nothing is left; false when the
  // protocol failed and the connection is to close.
  virtual bool take_output(std::string& out, std::size_t limit) = 0;
  // Output queued inside the protocol counts as backed up by itself.
  [[nodiscard]] virtual bool output_queue_full() const = 0;
  // Nothing more to read or write: the stream closes once the output has gone.
  [[nodiscard]] virtual bool finished() const = 0;
  // The pump stops or resumes reading because of its own output (its back-pressure).
  virtual void reading_changed(bool reading) noexcept = 0;
  // The stream was closed, for whatever reason; once.
  virtual void transport_closed() noexcept = 0;

 protected:
  ~PumpedProtocol() = default;
};

struct PumpLimits {
  std::size_t read_buffer;     // one read's room
  std::size_t receive_slice;   // input fed to the protocol before its output is taken
  std::size_t pending_output;  // output taken while a write is under way, at most
  std::chrono::steady_clock::duration write_stall;  // a write without progress this long ends it
};

// The pump of one connection, whatever its stream.
class Pump {
 public:
  virtual ~Pump() = default;
  [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
  // Reads until the stream closes; `owner` is the connection, kept alive by every operation
  // under way and closed through end_connection() when a handler of the pump fails.
  virtual boost::asio::awaitable<void> run(std::shared_ptr<ManagedConnection> owner) = 0;
  // Takes the protocol's output and writes it, unless a write is under way or the stream is
  // not started yet.
  virtual void write_pending() = 0;
  virtual void close() noexcept = 0;
  [[nodiscard]] virtual bool closed() const noexcept = 0;
};

template <class Stream>
class StreamPump final : public Pump {
 public:
  StreamPump(Stream stream, PumpedProtocol& protocol, PumpLimits limits)
      : stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        protocol_(protocol),
        limits_(limits),
        write_stall_timer_(executor_),
        read_gate_(executor_) {}

  [[nodiscard]] boost::asio::any_io_executor executor() const override { return executor_; }

  boost::asio::awaitable<void> run(std::shared_ptr<ManagedConnection> owner) override {
    namespace asio = boost::asio;
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    owner_ = owner;
    if (!co_await ByteStream<Stream>::start(stream_)) {
      close();
      co_return;
    }
    started_ = true;
    write_pending();
    std::string buffer(limits_.read_buffer, '\0');
    std::size_t filled = 0;
    std::size_t taken = 0;
    while (!closed_) {
      if (must_wait_for_output()) {
        // Woken by the end of the write under way, or by the close.
        read_gate_.expires_at(asio::steady_timer::time_point::max());
        parked_ = true;
        protocol_.reading_changed(false);
        (void)co_await read_gate_.async_wait(kAwait);
        parked_ = false;
        protocol_.reading_changed(true);
        continue;
      }
      if (taken < filled) {
        const auto used =
            feed(reinterpret_cast<const std::uint8_t*>(buffer.data()) + taken, filled - taken);
        if (!used) break;
        taken += *used;
        continue;
      }
      auto [error, n] = co_await stream_.async_read_some(asio::buffer(buffer), kAwait);
      if (error || closed_) break;
      filled = n;
      taken = 0;
    }
    close();
  }

  void write_pending() override {
    if (!started_) return;  // what the protocol has by then goes once the stream is ready
    for (;;) {
      take_output();
      if (closed_ || writing_) return;
      if (pending_.empty()) {
        if (protocol_.finished()) close();
        return;
      }
      if (!write_at_once()) return;
      wake_reader();
    }
  }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    ByteStream<Stream>::close(stream_);
    try {
      write_stall_timer_.cancel();
      read_gate_.cancel();
    } catch (...) {
      // The reader and the stall timer then end with the stream's own errors.
    }
    protocol_.transport_closed();
  }

  [[nodiscard]] bool closed() const noexcept override { return closed_; }

 private:
  [[nodiscard]] bool output_backed_up() const {
    return pending_.size() >= limits_.pending_output || protocol_.output_queue_full();
  }

  // The output is backed up behind a write under way: read nothing more until it ends. Only
  // the end of a write wakes a parked reader, so output taken but not yet written is written
  // first.
  bool must_wait_for_output() {
    if (!output_backed_up()) return false;
    if (!writing_) write_pending();
    return writing_ && output_backed_up();
  }

  // Feeds input while the output keeps up; the bytes taken, or nothing once the connection is
  // to close.
  std::optional<std::size_t> feed(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size && !closed_ && !must_wait_for_output()) {
      const std::size_t slice = std::min(size - used, limits_.receive_slice);
      const auto taken = protocol_.take_input({data + used, slice});
      if (!taken) return std::nullopt;
      used += *taken;
      take_output();
    }
    protocol_.input_taken();
    // The answers this input completed are all submitted by now: they leave in one write.
    write_pending();
    if (closed_) return std::nullopt;
    return used;
  }

  void take_output() {
    if (closed_ || pending_.size() >= limits_.pending_output) return;
    if (!protocol_.take_output(pending_, limits_.pending_output)) close();
  }

  // Writes pending_ at once; true if all of it went, else what is left is being written (or
  // the stream closed).
  bool write_at_once() {
    namespace asio = boost::asio;
    // Most output fits into the stream's buffer at once; only a rest that it does not take
    // waits for the stream, under the stall timer.
    boost::system::error_code error;
    const std::size_t written =
        ByteStream<Stream>::write_now(stream_, asio::buffer(pending_), error);
    if (error) {
      close();
      return false;
    }
    if (written == pending_.size()) {
      pending_.clear();
      return true;
    }
    pending_.erase(0, written);
    writing_ = true;
    std::swap(pending_, in_flight_);
    write_stall_timer_.expires_after(limits_.write_stall);
    write_stall_timer_.async_wait(
        [this, owner = owner_.lock()](const boost::system::error_code& error) {
          if (error) return;
          metrics::count_close(metrics::CloseReason::write_stall);
          close();
        });
    asio::async_write(
        stream_, asio::buffer(in_flight_),
        [this, owner = owner_.lock()](const boost::system::error_code& error, std::size_t) {
          writing_ = false;
          in_flight_.clear();
          try {
            write_stall_timer_.cancel();
            if (error) {
              close();
              return;
            }
            write_pending();
          } catch (...) {
            if (owner) end_connection(*owner, std::current_exception());
          }
          wake_reader();
        });
    return false;
  }

  void wake_reader() noexcept {
    if (!parked_) return;
    try {
      read_gate_.cancel();
    } catch (...) {
      close();
    }
  }

  Stream stream_;
  const boost::asio::any_io_executor executor_;
  PumpedProtocol& protocol_;
  const PumpLimits limits_;
  std::weak_ptr<ManagedConnection> owner_;
  std::string pending_;    // output taken, not yet handed to the stream
  std::string in_flight_;  // the bytes of the write under way
  bool started_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool parked_ = false;
  boost::asio::steady_timer write_stall_timer_;
  boost::asio::steady_timer read_gate_;  // never expires; cancelled to resume reading
};

template <class Stream>
[[nodiscard]] std::unique_ptr<Pump> make_pump(Stream stream, PumpedProtocol& protocol,
                                              PumpLimits limits) {
  return std::make_unique<StreamPump<Stream>>(std::move(stream), protocol, limits);
}

}  // namespace nprh::net
