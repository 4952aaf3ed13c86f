#include "grpc/session_callbacks.hpp"

#include <cstdint>
#include <exception>
#include <string_view>

#include "grpc/connection.hpp"

namespace nprh {

struct SessionCallbacks {
  static GrpcConnection& of(void* user_data) { return *static_cast<GrpcConnection*>(user_data); }

  static std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
  }

  static bool is_request_head(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  // Runs `event` for stream `stream_id`; a failure resets the stream.
  template <class Event>
  static int for_stream(void* user_data, std::int32_t stream_id, Event&& event) noexcept {
    GrpcConnection& connection = of(user_data);
    try {
      event(connection);
      return 0;
    } catch (...) {
      return connection.fail_stream(stream_id, std::current_exception())
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                              void* user_data) noexcept {
    if (!is_request_head(frame)) return 0;
    return for_stream(user_data, frame->hd.stream_id, [frame](GrpcConnection& connection) {
      connection.on_begin_request(frame->hd.stream_id);
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) noexcept {
    of(user_data).on_decoded(name_length + value_length);
    // Request trailers carry nothing a call uses.
    if (!is_request_head(frame)) return 0;
    return for_stream(user_data, frame->hd.stream_id, [&](GrpcConnection& connection) {
      connection.on_header(frame->hd.stream_id, text(name, name_length), text(value, value_length));
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        return for_stream(user_data, frame->hd.stream_id, [frame](GrpcConnection& connection) {
          connection.on_stream_frame(frame->hd.stream_id, is_request_head(frame),
                                     (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
        });
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0)
          of(user_data).on_ping_ack(frame->ping.opaque_data);
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t size, void* user_data) noexcept {
    return for_stream(user_data, stream_id, [&](GrpcConnection& connection) {
      connection.on_data(stream_id, text(data, size));
    });
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      of(user_data).on_end_stream_sent(frame->hd.stream_id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) noexcept {
    of(user_data).on_stream_closed(stream_id);
    return 0;
  }

  static nghttp2_session_callbacks* make() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    return callbacks;
  }
};

const nghttp2_session_callbacks* grpc_session_callbacks() {
  static const nghttp2_session_callbacks* const callbacks = SessionCallbacks::make();
  return callbacks;
}

}  // namespace nprh
