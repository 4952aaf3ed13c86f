/*
 * Speaks unary gRPC over a single TCP connection, with nghttp2 for the HTTP/2 framing and protobuf
 * for the messages. The public methods build a request and hand it to call, which submits one
 * stream and drives the session until that stream closes. While the session runs, its callbacks
 * collect status, message and body in answer_, which call then turns into a Reply. There is one
 * answer_ and no lock, so calls on an object must follow one another.
 */
#include "lean_grpc_caller.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "nimbrel_runner.pb.h"
#include "support/loopback.hpp"

namespace nprh::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kServicePath = "/nimbrel.runner.PAASResourceRunner/";

nghttp2_nv field(std::string_view name, std::string_view value) {
  // Without the NO_COPY flags nghttp2 copies name and value, so the strings need to live only
  // until the submit call returns. The const_cast is there because nghttp2_nv takes non-const
  // pointers.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The answer of the one stream in flight.
struct Answer {
  std::int32_t stream_id = -1;
  std::string body;  // the length-prefixed message(s), as received
  // Stays -1 until a grpc-status header arrives, which is how call tells a missing status from
  // status 0.
  int grpc_status = -1;
  std::string grpc_message;
  bool closed = false;
  std::uint32_t close_code = 0;
};

// The request body: the length-prefixed message, handed to the session in one piece.
struct Upload {
  std::string framed;
  // Offset of the next byte to hand over, since nghttp2 may ask for the body in several parts.
  std::size_t sent = 0;
};

class LeanGrpcCaller final : public clients::Caller {
 public:
  LeanGrpcCaller(const std::string& address, std::string_view token,
                 std::chrono::milliseconds timeout)
      : authorization_("Bearer " + std::string(token)),
        authority_(address),
        timeout_(timeout),
        fd_(test::connect_loopback(
            static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))))) {
    // The destructor does not run after a throw here, and nothing needs releasing yet: there is no
    // descriptor and no session.
    if (fd_ < 0) throw std::runtime_error("lean gRPC caller: cannot connect to " + address);
    // With Nagle's algorithm on, a small request could be held back until earlier data is
    // acknowledged, which would show up in the measured latency.
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, send_all);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session has its own copy of the callbacks, so this object can go. The SETTINGS frame
    // that the client must open with is only queued below and leaves with the first call.
    nghttp2_session_callbacks_del(callbacks);
    (void)nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  // The session holds `this` as its callbacks' user data and the destructor closes the descriptor,
  // so two objects must not share them.
  LeanGrpcCaller(const LeanGrpcCaller&) = delete;
  LeanGrpcCaller& operator=(const LeanGrpcCaller&) = delete;
  ~LeanGrpcCaller() override {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  clients::Reply can_take_job() override {
    nimbrel::runner::CanTakeJobResponse response;
    clients::Reply reply = call("CanTakeJob", nimbrel::runner::CanTakeJobRequest{}, response);
    // If the daemon answered with an error status, response was never parsed and this is the
    // message's default.
    reply.can_take = response.can_take();
    return reply;
  }

  clients::Reply launch_job(const std::string& runner, std::uint64_t id,
                            const std::string& specification, const std::string& config) override {
    nimbrel::runner::LaunchJobRequest request;
    *request.mutable_job() = job(runner, id);
    request.set_specification(specification);
    request.set_config(config);
    nimbrel::runner::LaunchJobResponse response;
    return call("LaunchJob", request, response);
  }

  clients::Reply job_status(const std::string& runner, std::uint64_t id) override {
    nimbrel::runner::PaasResourceJobStatus response;
    clients::Reply reply = call("JobStatus", job(runner, id), response);
    reply.running = response.running();
    reply.exit_code = response.exit_code();
    return reply;
  }

  clients::Reply forget_job(const std::string& runner, std::uint64_t id) override {
    nimbrel::runner::ForgetJobResponse response;
    return call("ForgetJob", job(runner, id), response);
  }

 private:
  static nimbrel::runner::Job job(const std::string& runner, std::uint64_t id) {
    nimbrel::runner::Job job;
    job.set_runner_name(runner);
    job.set_job_id(id);
    return job;
  }

  // For calls that got no usable gRPC answer; an error status sent by the server is an answered
  // reply instead.
  static clients::Reply broken(std::string why) {
    clients::Reply reply;
    reply.outcome = clients::Reply::Outcome::broken;
    reply.message = std::move(why);
    return reply;
  }

  template <class Request, class Response>
  clients::Reply call(std::string_view method, const Request& request, Response& response) {
    Upload upload;
    const std::string message = request.SerializeAsString();
    // The gRPC prefix is a zero byte for "not compressed" and the length in four bytes, highest
    // first: 300 bytes give 00 00 00 01 2c. An empty message still sends its five prefix bytes.
    upload.framed.reserve(5 + message.size());
    upload.framed.push_back('\0');
    for (int shift = 24; shift >= 0; shift -= 8)
      upload.framed.push_back(static_cast<char>((message.size() >> shift) & 0xff));
    upload.framed += message;

    const std::string path = std::string(kServicePath) + std::string(method);
    const nghttp2_nv headers[] = {
        field(":method", "POST"),
        field(":scheme", "http"),
        field(":path", path),
        field(":authority", authority_),
        field("content-type", "application/grpc"),
        field("te", "trailers"),
        field("authorization", authorization_),
    };
    // Submitting hands over only this pointer; read_upload pulls the bytes later, from within
    // nghttp2_session_send.
    nghttp2_data_provider body{};
    body.source.ptr = &upload;
    body.read_callback = read_upload;
    // Clears what the previous call left. Submitting only queues the request, so the stream id is
    // in place before a callback can compare against it; a negative id is an nghttp2 error code.
    answer_ = Answer{};
    answer_.stream_id =
        nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, nullptr);
    if (answer_.stream_id < 0) return broken(nghttp2_strerror(answer_.stream_id));
    if (auto failure = exchange_until_closed(); !failure.empty()) return broken(failure);

    clients::Reply reply;
    // A reset stream ends up here, and so does a plain HTTP error response without grpc-status,
    // which leaves the status at -1.
    if (answer_.close_code != NGHTTP2_NO_ERROR || answer_.grpc_status < 0)
      return broken("stream closed without grpc-status");
    reply.outcome = clients::Reply::Outcome::answered;
    reply.code = answer_.grpc_status;
    reply.message = answer_.grpc_message;
    // Only status 0 must carry a message. An empty one is just the five prefix bytes, and parsing
    // the remaining zero bytes succeeds.
    if (reply.code == 0 && (answer_.body.size() < 5 ||
                            !response.ParseFromArray(answer_.body.data() + 5,
                                                     static_cast<int>(answer_.body.size() - 5))))
      return broken("unreadable answer message");
    return reply;
  }

  // Sends what the session has and reads until the stream in flight has closed; an empty
  // string when it has, otherwise what went wrong.
  std::string exchange_until_closed() {
    // One deadline covers the whole exchange, so an answer that trickles in does not extend it.
    const auto deadline = Clock::now() + timeout_;
    std::array<std::uint8_t, 16384> buffer;
    for (;;) {
      // Sends the request on the first pass and, on later ones, what the received data called for,
      // such as SETTINGS acknowledgements and window updates. Running it before the closed check
      // lets those out after the last read too.
      if (int rv = nghttp2_session_send(session_); rv != 0) return nghttp2_strerror(rv);
      if (answer_.closed) return {};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast drops fractions, so less than 1 ms left counts as timed out. It also keeps
      // negative values from poll, which would take them as no limit.
      if (left <= 0) return "timed out";
      pollfd readable{fd_, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return ready == 0 ? "timed out" : std::strerror(errno);
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? "connection closed" : std::strerror(errno);
      // Runs on_header, on_data and on_close for the frames in these bytes; the next pass sees
      // their effect in answer_.
      if (nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(n)) < 0)
        return "protocol error";
    }
  }

  static ssize_t send_all(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                          void* user_data) {
    auto* self = static_cast<LeanGrpcCaller*>(user_data);
    std::size_t sent = 0;
    while (sent < length) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // could end the process. The failure code returned below makes nghttp2_session_send fail,
      // and the call comes back as broken.
      const ssize_t n = ::send(self->fd_, data + sent, length - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(length);
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* upload = static_cast<Upload*>(source->ptr);
    // With 12 framed bytes and room for 10, the first call copies 10 and the second the last 2.
    const std::size_t n = std::min(length, upload->framed.size() - upload->sent);
    std::memcpy(buf, upload->framed.data() + upload->sent, n);
    upload->sent += n;
    // Makes nghttp2 end the request side of the stream with this data, which tells the server that
    // the request is complete.
    if (upload->sent == upload->framed.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    auto* self = static_cast<LeanGrpcCaller*>(user_data);
    // Frames may still arrive for a stream that an earlier call gave up on; comparing ids keeps
    // them out of the current answer.
    if (frame->hd.stream_id != self->answer_.stream_id) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    // Response headers and trailers both come through here, so the status is found in a
    // trailers-only answer as well as after a body.
    if (key == "grpc-status") self->answer_.grpc_status = std::stoi(std::string(text));
    if (key == "grpc-message") self->answer_.grpc_message = text;
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
    auto* self = static_cast<LeanGrpcCaller*>(user_data);
    // One message can arrive in several chunks, so they are appended in order and parsed only
    // after the stream has closed.
    if (stream_id == self->answer_.stream_id)
      self->answer_.body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                      void* user_data) {
    auto* self = static_cast<LeanGrpcCaller*>(user_data);
    if (stream_id != self->answer_.stream_id) return 0;
    // Ends the loop in exchange_until_closed. The error code is kept because a reset closes the
    // stream as well, and call must not take that for a finished answer.
    self->answer_.closed = true;
    self->answer_.close_code = error_code;
    return 0;
  }

  std::string authorization_;
  std::string authority_;
  std::chrono::milliseconds timeout_;
  int fd_;
  nghttp2_session* session_ = nullptr;
  Answer answer_;
};

}  // namespace

// Connects before it returns and throws std::runtime_error if that fails, so the server must
// already be listening.
std::unique_ptr<clients::Caller> make_lean_grpc_caller(const std::string& address,
                                                       std::string_view token,
                                                       std::chrono::milliseconds timeout) {
  return std::make_unique<LeanGrpcCaller>(address, token, timeout);
}

}  // namespace nprh::bench
