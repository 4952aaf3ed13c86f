#pragma once
// A raw HTTP/2 client for tests: an nghttp2 client session over one loopback TCP connection,
// driven from the test's own thread (not thread-safe), for the frames that a stock gRPC client
// never sends. Every send_ call serialises its frames at once, in call order; they reach the
// socket in flush() and in every wait, which also read the server's frames into the per-stream
// and per-connection records below. Every wait is bounded (Options::timeout unless given) and
// returns false when its condition did not come true in time.
//
// The session still checks what the server sends (HTTP messaging rules, flow control): a
// server that breaks them sees its stream reset or the connection ended by the client, and
// protocol_error() says why.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/h2_inbound.hpp"
#include "support/loopback.hpp"

struct nghttp2_session;

namespace nprh::test {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The first value of `name` in `headers`.
[[nodiscard]] std::optional<std::string> header_value(const Headers& headers,
                                                      std::string_view name);

// What the server sent on one stream.
struct H2Stream {
  Headers headers;   // the response header block (for a trailers-only answer, its only block)
  std::string data;  // every DATA payload, concatenated
  std::size_t data_frames = 0;
  Headers trailers;                         // the trailing header block, if one came
  bool end_stream = false;                  // the server ended its side
  std::optional<std::uint32_t> reset_code;  // RST_STREAM from the server
  bool closed = false;                      // closed in the client session, for whatever reason
  std::uint32_t close_code = 0;             // the HTTP/2 error code it closed with
};

class H2Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10'000};
    // false: the client sends no WINDOW_UPDATE until consume() says the test read the data.
    bool auto_window_update = true;
    std::int32_t initial_window_size = 65'535;     // SETTINGS_INITIAL_WINDOW_SIZE sent
    std::int32_t connection_window_size = 65'535;  // the connection's receive window
    // See InboundFrames: exceed the server's stream limit, keep opening streams after GOAWAY.
    bool lift_stream_limit = false;
    bool withhold_goaway = false;
    // false: PINGs are never acknowledged (a drain then waits for its PING in vain).
    bool ack_pings = true;
  };

  // Connects to 127.0.0.1:<port> and sends the client preface and SETTINGS; throws on failure.
  explicit H2Client(std::uint16_t port) : H2Client(port, Options{}) {}
  H2Client(std::uint16_t port, Options options);
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;
  ~H2Client();

  // HEADERS (and CONTINUATION when the block is large) for a new stream; returns its id. Any
  // header list goes out as given: no field is added, checked or reordered.
  std::int32_t send_headers(const Headers& headers, bool end_stream);
  // `bytes` as one DATA frame when they fit in one (16384 bytes and the server's windows); the
  // session cuts what does not fit and holds back what the windows do not allow yet. Empty
  // `bytes` with end_stream send an empty DATA frame with END_STREAM. Only on a stream opened
  // without end_stream.
  void send_data(std::int32_t stream_id, std::string_view bytes, bool end_stream);
  // `bytes` as DATA frames of `frame_size` bytes each (the last one shorter).
  void send_data_frames(std::int32_t stream_id, std::string_view bytes, std::size_t frame_size,
                        bool end_stream);
  void send_rst_stream(std::int32_t stream_id, std::uint32_t error_code);
  // `count` PINGs back to back, with distinct opaque data.
  void send_pings(std::size_t count);
  // `count` streams, each its HEADERS (without END_STREAM) then RST_STREAM CANCEL, written out
  // every 100 streams. Stops early at a GOAWAY or a closed connection; returns the streams sent.
  std::size_t send_reset_flood(const Headers& headers, std::size_t count);
  // With auto_window_update off: the test has read `bytes` of the stream's DATA, so the
  // session may reopen the stream's and the connection's windows (it does so once half of a
  // window is consumed, as nghttp2 does).
  void consume(std::int32_t stream_id, std::size_t bytes);
  // WINDOW_UPDATE by `increment` for the stream (0: the connection), whatever was consumed:
  // how a test opens a window that it kept at 0 with initial_window_size.
  void open_window(std::int32_t stream_id, std::int32_t increment);
  // false: the socket is no longer read (a peer that does not read); writes go on.
  void set_reading(bool reading) { reading_ = reading; }
  // Bytes of the stream's body handed to send_data that the session has not taken yet (the
  // windows hold them back): lets a long upload be fed piece by piece.
  [[nodiscard]] std::size_t queued_body_bytes(std::int32_t stream_id) const;

  // Opens a stream with `headers`, sends `body` (DATA frames as the session cuts them; none
  // when empty) with END_STREAM, and waits for the stream to close. Returns its record.
  const H2Stream& request(const Headers& headers, std::string_view body);

  // Writes out everything serialised so far.
  bool flush();
  bool wait_until(const std::function<bool()>& done) { return wait_until(done, options_.timeout); }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool wait_closed(std::int32_t stream_id);
  bool wait_peer_closed();

  // The record of a stream opened by send_headers (an empty one before anything arrived).
  [[nodiscard]] const H2Stream& stream(std::int32_t stream_id) { return streams_[stream_id]; }
  [[nodiscard]] const std::vector<Goaway>& goaways() const { return inbound_.goaways(); }
  [[nodiscard]] std::size_t ping_acks() const { return ping_acks_; }
  // What the server's connection window lets this client send now.
  [[nodiscard]] std::int32_t connection_send_window() const;
  // The server closed or reset the TCP connection.
  [[nodiscard]] bool peer_closed() const { return connection_.peer_closed(); }
  // Empty until the client session found a fault in what the server sent; then the last one.
  [[nodiscard]] const std::string& protocol_error() const { return protocol_error_; }

 private:
  struct Outbound;
  friend struct Callbacks;

  void serialise();
  // One exchange on the socket, up to `deadline`: writes what it can, reads what has come.
  void pump(std::chrono::steady_clock::time_point deadline);
  void receive(std::string_view bytes);
  void fail(std::string what);
  Outbound& outbound(std::int32_t stream_id);

  Options options_;
  LoopbackConnection connection_;
  nghttp2_session* session_ = nullptr;
  InboundFrames inbound_;
  std::string out_;
  bool reading_ = true;
  std::size_t ping_acks_ = 0;
  bool session_failed_ = false;  // nghttp2 gave up on the connection: feed it nothing more
  std::string protocol_error_;
  std::map<std::int32_t, H2Stream> streams_;
  std::map<std::int32_t, std::unique_ptr<Outbound>> outbound_;
  std::unique_ptr<Outbound> never_ends_;  // the request body of every flood stream
};

}  // namespace nprh::test
