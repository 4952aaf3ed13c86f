#pragma once
// Which protocol a daemon's port speaks, told from the first bytes it sends back to a plain
// HTTP/1.1 request, and the hint for a client that called it in the other mode. An HTTP/1.1
// server answers with a status line; an HTTP/2 server opens with its SETTINGS frame, may go
// away at once (GOAWAY), or closes the connection without answering the request.

#include <string>
#include <string_view>

#include "ctl_args.hpp"

namespace nprh::ctl {

// tls: the port answered a TLS handshake (probe_tls), whatever it speaks inside.
enum class PeerProtocol { unknown, http1, http2, tls };

// The first bytes the peer sent (the first nine decide), and whether it then closed the
// connection.
[[nodiscard]] PeerProtocol classify_answer(std::string_view received, bool closed) noexcept;

// "nimbrel-paas-ctl: <address> answers HTTP/1.1 ...: is the daemon running with --http1? ..."
// for a gRPC call to an HTTP/1.1 port, the converse for a REST call to an HTTP/2 port; for a
// call without --tls to a TLS port that the port speaks TLS, and for one with --tls to a port
// that answers in plaintext that it does not; empty when the peer speaks the client's own
// protocol or cannot be told.
[[nodiscard]] std::string wrong_mode_hint(const CtlArgs& args, PeerProtocol peer);

}  // namespace nprh::ctl
