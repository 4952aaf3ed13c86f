#pragma once
// Putting a REST answer on the socket: its framing (no body where the status forbids one, the
// content length, the head of a HEAD answer alone), and the lingering close after an answer
// that leaves request bytes unread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http1/response.hpp"

namespace nprh::http1 {

// Writes the answer; the error of a failed write. The caller decides about the connection.
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_response(
    boost::asio::ip::tcp::socket& socket, Response& response, bool head);

// The answer to a request header that could not be parsed; the connection closes after it.
[[nodiscard]] Response header_error_response(const boost::system::error_code& ec);

// Half-closes the connection, reads and drops what still comes for a moment, then closes it:
// closing with unread input resets the connection, and the reset can destroy the answer
// before the peer reads it.
boost::asio::awaitable<void> linger_then_close(boost::asio::ip::tcp::socket& socket);

}  // namespace nprh::http1
