#include "support/h2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "support/daemon.hpp"

namespace nprh::test {

using Clock = std::chrono::steady_clock;

namespace {

// nghttp2 copies the fields when a frame is submitted; the view lives only until then.
std::vector<nghttp2_nv> to_fields(const Headers& headers) {
  std::vector<nghttp2_nv> fields;
  fields.reserve(headers.size());
  for (const auto& [name, value] : headers)
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  return fields;
}

}  // namespace

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  // The match is exact and case-sensitive, which suits HTTP/2, where field names travel in lower
  // case.
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// A stream's request body as the test hands it over: each chunk becomes one DATA frame when
// it fits in one. Until the test ends the body, an empty queue defers the stream.
struct H2Client::Outbound {
  std::deque<std::string> chunks;
  std::size_t offset = 0;  // into chunks.front()
  // No more chunks will follow; send_data() refuses further calls once this is set.
  bool end = false;
  // Set when read_body had nothing to give. The session then stops asking for this stream until
  // send_data() resumes it.
  bool deferred = false;
};

// The session's callbacks, with access to the client's records.
struct Callbacks {
  static H2Client& client(void* user_data) { return *static_cast<H2Client*>(user_data); }

  // Null for a stream without an entry in streams_, such as stream 0 or the streams of a reset
  // flood; the callbacks then record nothing for it.
  static H2Stream* record(H2Client& client, std::int32_t stream_id) {
    auto found = client.streams_.find(stream_id);
    return found == client.streams_.end() ? nullptr : &found->second;
  }

  // Hands over bytes from one chunk at most per call, which keeps the test's DATA frame
  // boundaries. With a length of 16384, a chunk of 20000 bytes goes out as 16384 and then 3616,
  // with offset marking the place in between.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<H2Client::Outbound*>(source->ptr);
    if (body.chunks.empty()) {
      // Reached when the body is ended with no bytes left to carry the flag: the result is an
      // empty DATA frame with END_STREAM.
      if (body.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      body.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::string& chunk = body.chunks.front();
    const std::size_t n = std::min(length, chunk.size() - body.offset);
    std::memcpy(buffer, chunk.data() + body.offset, n);
    body.offset += n;
    if (body.offset == chunk.size()) {
      body.chunks.pop_front();
      body.offset = 0;
    }
    // Setting EOF together with the last bytes puts END_STREAM on that same frame, instead of on
    // an extra empty one.
    if (body.chunks.empty() && body.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    H2Stream* stream = record(client(user_data), frame->hd.stream_id);
    if (stream == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    // nghttp2 gives the first header block of an answer the response category; fields of later
    // blocks are collected as trailers.
    Headers& block =
        frame->headers.cat == NGHTTP2_HCAT_RESPONSE ? stream->headers : stream->trailers;
    block.emplace_back(std::string(reinterpret_cast<const char*>(name), name_length),
                       std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user_data) {
    if (H2Stream* stream = record(client(user_data), stream_id))
      stream->data.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& self = client(user_data);
    // PING belongs to stream 0, which has no record, so acknowledgements must be counted before
    // the lookup below.
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      ++self.ping_acks_;
      return 0;
    }
    H2Stream* stream = record(self, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // Counted here and not in on_data_chunk, because that callback does not run for a DATA frame
    // without payload.
    if (frame->hd.type == NGHTTP2_DATA) ++stream->data_frames;
    if (frame->hd.type == NGHTTP2_RST_STREAM) stream->reset_code = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      stream->end_stream = true;
    return 0;
  }

  // Runs when both sides have ended the stream or either side has reset it. The record stays in
  // streams_, so a test can still read it after the close.
  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                      void* user_data) {
    if (H2Stream* stream = record(client(user_data), stream_id)) {
      stream->closed = true;
      stream->close_code = error_code;
    }
    return 0;
  }

  static int on_error(nghttp2_session*, int, const char* message, std::size_t length,
                      void* user_data) {
    client(user_data).protocol_error_.assign(message, length);
    return 0;
  }
};

H2Client::H2Client(std::uint16_t port, Options options)
    : options_(options),
      connection_(port),
      inbound_({.lift_stream_limit = options.lift_stream_limit,
                .withhold_goaway = options.withhold_goaway}),
      never_ends_(std::make_unique<Outbound>()) {
  if (!connection_.connected())
    throw std::runtime_error("h2 client: cannot connect to port " + std::to_string(port));
  connection_.send_small_writes_at_once();

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_close);
  nghttp2_session_callbacks_set_error_callback2(callbacks, Callbacks::on_error);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, options_.auto_window_update ? 0 : 1);
  nghttp2_option_set_no_auto_ping_ack(option, options_.ack_pings ? 0 : 1);
  // Oversized header lists are what some tests send on purpose.
  nghttp2_option_set_max_send_header_block_length(option, 16u << 20);
  const int created = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::runtime_error("h2 client: no session");

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
       static_cast<std::uint32_t>(options_.initial_window_size)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (options_.connection_window_size != NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          options_.connection_window_size);
  serialise();
}

H2Client::~H2Client() {
  // The session holds raw pointers to the Outbound queues, so it is deleted here, before the
  // members are destroyed.
  nghttp2_session_del(session_);
}

std::int32_t H2Client::send_headers(const Headers& headers, bool end_stream) {
  const std::vector<nghttp2_nv> fields = to_fields(headers);
  auto body = end_stream ? nullptr : std::make_unique<Outbound>();
  nghttp2_data_provider provider{};
  // The session keeps this raw pointer. It stays valid when the unique_ptr moves into outbound_,
  // since the Outbound itself does not move.
  provider.source.ptr = body.get();
  provider.read_callback = Callbacks::read_body;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                                 body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error(std::string("h2 client: ") + nghttp2_strerror(id));
  // Creates the empty record, without which the callbacks would drop everything the server sends
  // on this stream.
  streams_[id];
  if (body) outbound_[id] = std::move(body);
  // With an open body this already asks read_body for data; the queue is empty, so the stream is
  // deferred until send_data().
  serialise();
  return id;
}

H2Client::Outbound& H2Client::outbound(std::int32_t stream_id) {
  auto found = outbound_.find(stream_id);
  if (found == outbound_.end())
    throw std::logic_error("h2 client: stream " + std::to_string(stream_id) +
                           " was not opened for a body");
  return *found->second;
}

void H2Client::send_data(std::int32_t stream_id, std::string_view bytes, bool end_stream) {
  Outbound& body = outbound(stream_id);
  if (body.end) throw std::logic_error("h2 client: the stream's body has ended");
  // An empty chunk is not queued. Empty `bytes` without end_stream therefore produce no frame: the
  // stream is resumed and defers again.
  if (!bytes.empty()) body.chunks.emplace_back(bytes);
  body.end = end_stream;
  // Only a deferred stream needs resuming. One that waits for window space is picked up by the
  // session itself when the window opens.
  if (body.deferred) {
    body.deferred = false;
    nghttp2_session_resume_data(session_, stream_id);
  }
  serialise();
}

void H2Client::send_data_frames(std::int32_t stream_id, std::string_view bytes,
                                std::size_t frame_size, bool end_stream) {
  // A step of 0 would keep the loop below from ever advancing.
  if (frame_size == 0) throw std::logic_error("h2 client: frames of 0 bytes");
  if (bytes.empty()) return send_data(stream_id, bytes, end_stream);
  // For 10 bytes and a frame_size of 4 the pieces start at 0, 4 and 8; only the last satisfies 8 +
  // 4 >= 10 and so carries end_stream.
  for (std::size_t at = 0; at < bytes.size(); at += frame_size)
    send_data(stream_id, bytes.substr(at, frame_size),
              end_stream && at + frame_size >= bytes.size());
}

void H2Client::send_rst_stream(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  serialise();
}

void H2Client::send_pings(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t opaque[8] = {};
    std::memcpy(opaque, &i, std::min(sizeof opaque, sizeof i));
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque);
  }
  serialise();
}

std::size_t H2Client::send_reset_flood(const Headers& headers, std::size_t count) {
  const std::vector<nghttp2_nv> fields = to_fields(headers);
  nghttp2_data_provider provider{};
  // All flood streams share this body, which has no chunks and no end, so each read defers and no
  // DATA or END_STREAM is sent.
  provider.source.ptr = never_ends_.get();
  provider.read_callback = Callbacks::read_body;
  std::size_t sent = 0;
  for (; sent < count; ++sent) {
    // A withheld GOAWAY still appears in goaways(), so it ends the flood although the session
    // never sees it.
    if (!goaways().empty() || peer_closed() || session_failed_) break;
    // Runs at 0, 100, 200 and so on. Flushing also reads from the socket, which is how a GOAWAY or
    // a closed connection is noticed during the flood.
    if (sent % 100 == 0 && !flush()) break;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
    if (id < 0) break;
    // The HEADERS must be serialised first: a reset of a stream whose HEADERS are still queued
    // cancels them, and nothing would reach the server.
    serialise();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    serialise();
  }
  flush();
  return sent;
}

void H2Client::consume(std::int32_t stream_id, std::size_t bytes) {
  // nghttp2 rejects manual consumption while it updates windows itself; throwing makes the misuse
  // visible in the test.
  if (options_.auto_window_update)
    throw std::logic_error("h2 client: consume() is for a client without window updates");
  nghttp2_session_consume(session_, stream_id, bytes);
  serialise();
}

void H2Client::open_window(std::int32_t stream_id, std::int32_t increment) {
  const int submitted =
      nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream_id, increment);
  if (submitted != 0)
    throw std::logic_error(std::string("h2 client: ") + nghttp2_strerror(submitted));
  serialise();
}

std::size_t H2Client::queued_body_bytes(std::int32_t stream_id) const {
  const auto found = outbound_.find(stream_id);
  if (found == outbound_.end()) return 0;
  std::size_t bytes = 0;
  for (const std::string& chunk : found->second->chunks) bytes += chunk.size();
  // Only the front chunk can be partly taken: chunks of 5 and 3 bytes with an offset of 2 leave 6.
  // The offset is 0 whenever the queue is empty, so this cannot underflow.
  return bytes - found->second->offset;
}

const H2Stream& H2Client::request(const Headers& headers, std::string_view body) {
  const std::int32_t id = send_headers(headers, body.empty());
  if (!body.empty()) send_data(id, body, true);
  // A timeout is not reported from here; the caller recognises it by `closed` being false in the
  // returned record.
  wait_closed(id);
  return streams_[id];
}

bool H2Client::flush() {
  // Covers serialised bytes only. Body data held back by flow control stays in its Outbound queue
  // and is not waited for.
  return wait_until([this] { return out_.empty(); });
}

// Checks `done` before the clock and the connection, so a condition that already holds succeeds
// even with a timeout of 0 or a closed peer. The callbacks run inside pump() on this same thread,
// so `done` may read the records without locking.
bool H2Client::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // Nothing more can arrive, nor leave.
    if (peer_closed() || Clock::now() >= deadline) return done();
    pump(deadline);
  }
}

bool H2Client::wait_closed(std::int32_t stream_id) {
  return wait_until([this, stream_id] { return streams_[stream_id].closed; });
}

bool H2Client::wait_peer_closed() {
  return wait_until([this] { return peer_closed(); });
}

void H2Client::serialise() {
  if (session_failed_) return;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return fail(nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) return;
    // nghttp2's buffer is valid only until the next mem_send call, so the bytes are copied at
    // once.
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

std::int32_t H2Client::connection_send_window() const {
  return nghttp2_session_get_remote_window_size(session_);
}

void H2Client::pump(Clock::time_point deadline) {
  std::string received;
  // While reading is off a null buffer is passed, so nothing is received and no callback runs.
  connection_.exchange(out_, reading_ ? &received : nullptr, deadline);
  if (!received.empty()) receive(received);
}

void H2Client::receive(std::string_view bytes) {
  // Feeding comes before the failure check, so GOAWAY frames are still recorded after the session
  // has failed.
  const std::string frames = inbound_.feed(bytes);
  if (session_failed_ || frames.empty()) return;
  const ssize_t used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size());
  if (used < 0) return fail(nghttp2_strerror(static_cast<int>(used)));
  // Received frames can make the session queue answers, such as a SETTINGS or PING
  // acknowledgement, or free DATA that waited for a window. Without this call they would sit there
  // until the next send.
  serialise();
}

// Final for this client: nothing clears session_failed_, and the text replaces whatever on_error
// stored before.
void H2Client::fail(std::string what) {
  session_failed_ = true;
  protocol_error_ = std::move(what);
}

}  // namespace nprh::test
