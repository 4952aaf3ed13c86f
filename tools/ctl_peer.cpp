#include "ctl_peer.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace nprh::ctl {

namespace {

constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::uint8_t kSettingsFrame = 0x4;
constexpr std::uint8_t kGoawayFrame = 0x7;

std::uint32_t be_bytes(std::string_view bytes) noexcept {
  std::uint32_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

// A server's first frame: SETTINGS (not an acknowledgement, whole six-byte entries) or
// GOAWAY (at least its last stream id and error code), both on stream 0.
bool is_server_preface(std::string_view header) noexcept {
  const std::uint32_t length = be_bytes(header.substr(0, 3));
  const auto type = static_cast<std::uint8_t>(header[3]);
  const auto flags = static_cast<std::uint8_t>(header[4]);
  const std::uint32_t stream = be_bytes(header.substr(5, 4)) & 0x7fffffffU;
  if (stream != 0) return false;
  if (type == kSettingsFrame) return flags == 0 && length % 6 == 0;
  return type == kGoawayFrame && length >= 8;
}

}  // namespace

PeerProtocol classify_answer(std::string_view received, bool closed) noexcept {
  if (received.starts_with("HTTP/1.")) return PeerProtocol::http1;
  if (received.size() >= kFrameHeaderSize && is_server_preface(received.substr(0, 9)))
    return PeerProtocol::http2;
  // An HTTP/1.1 server answers a well-formed request, if only with 400.
  if (received.empty() && closed) return PeerProtocol::http2;
  return PeerProtocol::unknown;
}

std::string wrong_mode_hint(const CtlArgs& args, PeerProtocol peer) {
  if (!args.tls && peer == PeerProtocol::tls)
    return fmt::format(
        "nimbrel-paas-ctl: {} speaks TLS: is the daemon running with --tls-certificate? Then "
        "call it with --tls (and --tls-ca-file for a private CA).",
        args.address.text);
  if (args.tls) {
    if (peer != PeerProtocol::http1 && peer != PeerProtocol::http2) return {};
    return fmt::format(
        "nimbrel-paas-ctl: {} does not speak TLS: is the daemon running without "
        "--tls-certificate? Then call it without --tls.",
        args.address.text);
  }
  if (!args.http1 && peer == PeerProtocol::http1)
    return fmt::format(
        "nimbrel-paas-ctl: {} answers HTTP/1.1, not gRPC: is the daemon running with --http1? "
        "Then call it with --http1 as well.",
        args.address.text);
  if (args.http1 && peer == PeerProtocol::http2)
    return fmt::format(
        "nimbrel-paas-ctl: {} answers HTTP/2, not HTTP/1.1: is the daemon running without "
        "--http1 (gRPC)? Then call it without --http1.",
        args.address.text);
  return {};
}

}  // namespace nprh::ctl
