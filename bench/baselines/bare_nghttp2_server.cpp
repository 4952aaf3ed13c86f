// The least a gRPC server on libnghttp2 and Asio can do for the two read-only calls: one
// nghttp2 server session per connection on the per-thread runtime (per_thread_runtime.hpp).
// CanTakeJob is answered `can_take: true` (the bytes 08 01) with grpc-status 0 in trailers,
// JobStatus with a trailers-only NOT_FOUND "No such job", any other path with a trailers-only
// UNIMPLEMENTED; the request's headers and body are read but not checked.
//
// Usage: bare_nghttp2_server <ipv4-address> <port>. Exits 0 on SIGTERM.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "per_thread_runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr std::string_view kJobStatus = "/nimbrel.runner.PAASResourceRunner/JobStatus";
// The length-prefixed message: not compressed, 2 bytes, field 1 = true.
constexpr std::array<std::uint8_t, 7> kCanTakeMessage{0, 0, 0, 0, 2, 0x08, 0x01};

nghttp2_nv field(std::string_view name, std::string_view value) {
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// What a stream is answered; kept as the stream's user data from its :path on.
enum class Answer : std::uint8_t { unimplemented, can_take_job, job_status };
const Answer kAnswers[] = {Answer::unimplemented, Answer::can_take_job, Answer::job_status};

Answer answer_of(nghttp2_session* session, std::int32_t stream_id) {
  const void* answer = nghttp2_session_get_stream_user_data(session, stream_id);
  return answer == nullptr ? Answer::unimplemented : *static_cast<const Answer*>(answer);
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
              std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), name_length) != ":path") return 0;
  const std::string_view path(reinterpret_cast<const char*>(value), value_length);
  const Answer* answer = path == kCanTakeJob  ? &kAnswers[1]
                         : path == kJobStatus ? &kAnswers[2]
                                              : &kAnswers[0];
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, const_cast<Answer*>(answer));
  return 0;
}

// The message once, then the trailers; source->fd counts the bytes already sent.
ssize_t read_message(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                     std::size_t length, std::uint32_t* flags, nghttp2_data_source* source, void*) {
  const auto sent = static_cast<std::size_t>(source->fd);
  const std::size_t n = std::min(length, kCanTakeMessage.size() - sent);
  std::memcpy(buffer, kCanTakeMessage.data() + sent, n);
  source->fd = static_cast<int>(sent + n);
  if (sent + n == kCanTakeMessage.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    static const nghttp2_nv trailers[] = {field("grpc-status", "0")};
    nghttp2_submit_trailer(session, stream_id, trailers, std::size(trailers));
  }
  return static_cast<ssize_t>(n);
}

void respond(nghttp2_session* session, std::int32_t stream_id) {
  switch (answer_of(session, stream_id)) {
    case Answer::can_take_job: {
      static const nghttp2_nv headers[] = {field(":status", "200"),
                                           field("content-type", "application/grpc")};
      nghttp2_data_provider body{};
      body.source.fd = 0;
      body.read_callback = read_message;
      nghttp2_submit_response(session, stream_id, headers, std::size(headers), &body);
      return;
    }
    case Answer::job_status: {
      static const nghttp2_nv headers[] = {
          field(":status", "200"), field("content-type", "application/grpc"),
          field("grpc-status", "5"), field("grpc-message", "No such job")};
      nghttp2_submit_response(session, stream_id, headers, std::size(headers), nullptr);
      return;
    }
    case Answer::unimplemented: {
      static const nghttp2_nv headers[] = {field(":status", "200"),
                                           field("content-type", "application/grpc"),
                                           field("grpc-status", "12")};
      nghttp2_submit_response(session, stream_id, headers, std::size(headers), nullptr);
      return;
    }
  }
}

int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  const bool request_ended =
      (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (request_ended) respond(session, frame->hd.stream_id);
  return 0;
}

const nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* const made = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_header_callback(c, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame);
    return c;
  }();
  return made;
}

// Reads what has come, feeds it to the session, writes out what the session has to send; until
// either side ends the connection.
asio::awaitable<void> serve_http2(tcp::socket socket) {
  nghttp2_session* created = nullptr;
  if (nghttp2_session_server_new(&created, callbacks(), nullptr) != 0) co_return;
  // Also freed when the runtime stops with the connection still waiting.
  const std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(created,
                                                                               nghttp2_session_del);
  nghttp2_session* const session = created;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  socket.set_option(tcp::no_delay(true));

  std::array<std::uint8_t, 16 * 1024> input;
  std::string output;
  for (;;) {
    output.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!output.empty()) {
      auto [error, written] =
          co_await asio::async_write(socket, asio::buffer(output), bare::use_tuple);
      if (error) break;
    }
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) break;
    auto [error, read] = co_await socket.async_read_some(asio::buffer(input), bare::use_tuple);
    if (error) break;
    if (nghttp2_session_mem_recv(session, input.data(), read) < 0) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bare_nghttp2_server <ipv4-address> <port>\n", stderr);
    return 2;
  }
  return bare::run_per_thread("bare nghttp2 server", argv[1], argv[2], serve_http2);
}
