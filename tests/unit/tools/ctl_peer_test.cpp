#include "ctl_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nprh::ctl {
namespace {

using namespace std::string_literals;

TEST(CtlPeer, TellsTheProtocolFromTheFirstBytes) {
  struct Case {
    std::string received;
    bool closed;
    PeerProtocol expected;
  };
  // An empty SETTINGS frame, one with one entry, and a GOAWAY with its 8-byte payload.
  const std::string settings = "\0\0\0\x04\0\0\0\0\0"s;
  const std::string settings_one = "\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64"s;
  const std::string goaway = "\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01"s;
  const Case cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n", false, PeerProtocol::http1},
      {"HTTP/1.0 200 OK\r\n", true, PeerProtocol::http1},
      {settings, false, PeerProtocol::http2},
      {settings_one + "\0\0\0\x04\x01\0\0\0\0"s, true, PeerProtocol::http2},
      {goaway, true, PeerProtocol::http2},
      // Closed without a word: HTTP/1.1 servers answer a well-formed request.
      {"", true, PeerProtocol::http2},
      {"", false, PeerProtocol::unknown},
      // Frames a server cannot open with: a SETTINGS acknowledgement, a partial entry, a
      // frame on a stream, a DATA frame; and too few bytes to tell.
      {"\0\0\0\x04\x01\0\0\0\0"s, false, PeerProtocol::unknown},
      {"\0\0\x05\x04\0\0\0\0\0"s, false, PeerProtocol::unknown},
      {"\0\0\0\x04\0\0\0\0\x01"s, false, PeerProtocol::unknown},
      {"\0\0\x08\x00\0\0\0\0\0"s, true, PeerProtocol::unknown},
      {"\0\0\0\x04\0"s, true, PeerProtocol::unknown},
      {"HTTP/2 200\r\n", true, PeerProtocol::unknown},
      {"SSH-2.0-OpenSSH_9.2\r\n", true, PeerProtocol::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_answer(c.received, c.closed), c.expected)
        << ::testing::PrintToString(c.received) << (c.closed ? " closed" : "");
  }
}

TEST(CtlPeer, HintsOnlyAtThePortOfTheOtherMode) {
  CtlArgs grpc;
  grpc.address.text = "[::1]:9000";
  CtlArgs rest = grpc;
  rest.http1 = true;
  EXPECT_EQ(wrong_mode_hint(grpc, PeerProtocol::http1),
            "nimbrel-paas-ctl: [::1]:9000 answers HTTP/1.1, not gRPC: is the daemon running with "
            "--http1? Then call it with --http1 as well.");
  EXPECT_EQ(wrong_mode_hint(rest, PeerProtocol::http2),
            "nimbrel-paas-ctl: [::1]:9000 answers HTTP/2, not HTTP/1.1: is the daemon running "
            "without --http1 (gRPC)? Then call it without --http1.");
  for (auto peer : {PeerProtocol::unknown, PeerProtocol::http2}) {
    EXPECT_EQ(wrong_mode_hint(grpc, peer), "");
  }
  for (auto peer : {PeerProtocol::unknown, PeerProtocol::http1}) {
    EXPECT_EQ(wrong_mode_hint(rest, peer), "");
  }
}

// Whether a port speaks TLS comes before which front end it serves.
TEST(CtlPeer, HintsAtAPortThatSpeaksTlsOrDoesNot) {
  for (const bool http1 : {false, true}) {
    CtlArgs plain;
    plain.http1 = http1;
    plain.address.text = "10.0.0.1:8000";
    CtlArgs tls = plain;
    tls.tls = true;
    EXPECT_EQ(wrong_mode_hint(plain, PeerProtocol::tls),
              "nimbrel-paas-ctl: 10.0.0.1:8000 speaks TLS: is the daemon running with "
              "--tls-certificate? Then call it with --tls (and --tls-ca-file for a private CA).");
    for (auto peer : {PeerProtocol::http1, PeerProtocol::http2}) {
      EXPECT_EQ(wrong_mode_hint(tls, peer),
                "nimbrel-paas-ctl: 10.0.0.1:8000 does not speak TLS: is the daemon running "
                "without --tls-certificate? Then call it without --tls.");
    }
    for (auto peer : {PeerProtocol::unknown, PeerProtocol::tls}) {
      EXPECT_EQ(wrong_mode_hint(tls, peer), "");
    }
  }
}

}  // namespace
}  // namespace nprh::ctl
