#pragma once
// The bounds of one gRPC connection against floods and for back-pressure, each with its
// reason, and its waits. One value per front end; tests shorten the waits.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/transport_pump.hpp"

namespace nprh {

struct GrpcConnectionPolicy {
  // Streams open at once: a coordinator runs a few calls at a time, and every stream costs
  // its state and its window.
  std::uint32_t max_concurrent_streams = 100;
  // Each stream's receive window: a whole usual request in one round trip, while a stream
  // waiting for room in the caller budget keeps at most this much unread.
  std::int32_t stream_window = 64 * 1024;
  // The connection's receive window: sixteen such streams at full speed.
  std::int32_t connection_window = 1024 * 1024;
  // Acknowledgements (PING, SETTINGS) queued before the peer is taken for a flood.
  std::size_t max_outbound_ack = 1000;
  // Entries of one SETTINGS frame: nothing a client needs comes near.
  std::size_t max_settings = 32;
  // A burst of resets, then about one every 30 ms: a flood of reset streams ends in GOAWAY.
  std::uint64_t reset_burst = 1000;
  std::uint64_t reset_rate = 33;
  // Answers refusing authorization on a connection that has never authorized, after the last
  // of which it is closed (GOAWAY ENHANCE_YOUR_CALM): a caller with a wrong token costs an
  // answer each time, one that knows the token needs none of them.
  std::uint32_t authorization_refusals = 16;
  // What the header blocks of a connection that has never authorized may decode to within
  // any 10 s before it is closed (GOAWAY ENHANCE_YOUR_CALM): a block of a few bytes may
  // reference large table entries, and decoding it costs what it decodes to. A probe sends a
  // few hundred bytes a second.
  std::size_t header_decoding_limit = 1024 * 1024;

  // One read's room: a usual call's frames, or a good piece of a large message.
  std::size_t read_buffer = 16 * 1024;
  // Input goes to the session in slices, its output taken after each: a slice holds fewer
  // PING or SETTINGS frames than the session lets acknowledgements queue up, so a client that
  // reads its answers is never taken for a flood, however fast it pings.
  std::size_t receive_slice = 1024;
  // Frames queued in the session, not yet serialised, past which no more input is taken.
  std::size_t outbound_queue_limit = 128;
  // Output taken from the session while a write is under way. Past it the connection reads no
  // more until the write is done: what a client sends is never met faster than it reads the
  // answers, so its pings never pile up as a flood would.
  std::size_t pending_output = 64 * 1024;

  // A write that makes no progress this long: the peer has stopped reading, and is cut off.
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(10);
  // A message holding budget of which no byte arrived this long, while the connection was read
  // and the stream's window open, gives its hold back (REFUSED_STREAM): a caller that stalls
  // cannot keep the room from everyone else. The daemon's own back-pressure never counts.
  std::chrono::steady_clock::duration hold_stall = std::chrono::seconds(10);
  // The drain's PING: its acknowledgement, or this wait, brings the final GOAWAY.
  std::chrono::steady_clock::duration drain_ping_wait = std::chrono::seconds(1);
  // Streams whose operation has not started this long into the drain are refused.
  std::chrono::steady_clock::duration drain_start_wait = std::chrono::seconds(5);

  [[nodiscard]] net::PumpLimits pump_limits() const {
    return {read_buffer, receive_slice, pending_output, write_stall};
  }
};

}  // namespace nprh
