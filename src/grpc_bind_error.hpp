#pragma once
// Why the gRPC server could not listen on an address. The core reports a failed bind only as
// a null server; binding a probe socket the way the core does (SO_REUSEADDR, no SO_REUSEPORT)
// recovers the operating system's error.

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace nprh {

// "error binding to 127.0.0.1:8000: Address already in use (os error 98)", or a generic
// description when the probe binds (the condition was transient or is not a bind error).
[[nodiscard]] std::string describe_listen_failure(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace nprh
