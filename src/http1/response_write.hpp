#pragma once
// Putting a REST answer on the socket: its framing (no body where the status forbids one, the
// content length, the head of a HEAD answer alone), its bytes, and the lingering close after
// an answer that leaves request bytes unread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "http1/response.hpp"
#include "net/connection_stream.hpp"

namespace nprh::http1 {

// Frames the answer and puts its bytes in `out`, in place of what it held: the status line,
// the fields in their order, the blank line and the body (not for `head`), byte for byte what
// Beast's serializer writes. The connection sends them in one write.
void serialize_response(Response& response, bool head, std::string& out);

// The answer to a request header that could not be parsed; the connection closes after it.
[[nodiscard]] Response header_error_response(const boost::system::error_code& ec);

// Half-closes the connection, reads and drops what still comes for a moment, then closes it:
// closing with unread input resets the connection, and the reset can destroy the answer
// before the peer reads it.
boost::asio::awaitable<void> linger_then_close(net::ConnectionStream& socket);

}  // namespace nprh::http1
