#pragma once
// Putting a REST answer on the socket: its framing (no body where the status forbids one, the
// content length, the head of a HEAD answer alone), its bytes, and the lingering close after
// an answer that leaves request bytes unread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "http1/response.hpp"
#include "net/connection_stream.hpp"

namespace nprh::http1 {

// The answer's head in `out`, in place of what it held: the status line, the fields in their
// order, the length of the body (none where the status forbids a body) and the blank line;
// returns the bytes of the body that follow it (none for `head`, nor where the status forbids
// a body). Together, byte for byte what Beast's serializer writes after its prepare_payload.
// Answers carry no Transfer-Encoding.
[[nodiscard]] std::string_view serialize_response(const Response& response, bool head,
                                                  std::string& out);

// The answer to a request header that could not be parsed; the connection closes after it.
[[nodiscard]] Response header_error_response(const boost::system::error_code& ec);

// Half-closes the connection, reads and drops what still comes for a moment, then closes it:
// closing with unread input resets the connection, and the reset can destroy the answer
// before the peer reads it.
boost::asio::awaitable<void> linger_then_close(net::ConnectionStream& socket);

}  // namespace nprh::http1
