// The raw HTTP/2 test client's own logic: gRPC framing and status reading, and the cutting and
// editing of the server's frames before the client session sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/grpc_wire.hpp"
#include "support/h2_inbound.hpp"

namespace nprh::test {
namespace {

using namespace std::string_literals;

// Builds the 9-byte HTTP/2 frame header, a 24-bit length, type, flags and 32-bit stream id, and
// appends the payload. The shifts run from high to low to give big-endian order, and each cast
// keeps the lowest byte: a 5-byte payload has the length bytes 00 00 05.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  std::string bytes;
  for (int shift : {16, 8, 0}) bytes.push_back(static_cast<char>(payload.size() >> shift));
  bytes.push_back(static_cast<char>(type));
  bytes.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>(stream >> shift));
  return bytes + payload;
}

// One SETTINGS entry takes six bytes, a 16-bit id and a 32-bit value, both big-endian: id 3 with
// value 100 gives 00 03 00 00 00 64.
std::string settings_entry(std::uint16_t id, std::uint32_t value) {
  std::string bytes{static_cast<char>(id >> 8), static_cast<char>(id)};
  for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>(value >> shift));
  return bytes;
}

TEST(GrpcWire, PrefixIsFlagThenBigEndianLength) {
  // The s suffix keeps the zero bytes; as a plain C string the literal would end at the first one.
  EXPECT_EQ(grpc_prefix(0), "\0\0\0\0\0"s);
  // 4194305 is 0x400001, so the length bytes are 00 40 00 01 after the flag 01.
  EXPECT_EQ(grpc_prefix(4194305, true), "\x01\x00\x40\x00\x01"s);
  EXPECT_EQ(grpc_frame("\x08\x01"), "\0\0\0\0\x02\x08\x01"s);
  EXPECT_EQ(grpc_frame("ab", true).substr(0, 1), "\x01");
}

TEST(GrpcWire, BodiesSplitIntoMessagesOnlyAtMessageEnds) {
  using Messages = std::vector<std::string>;
  // An empty body holds no message, while a bare prefix with length 0 holds one empty message.
  EXPECT_EQ(grpc_messages(""), Messages{});
  EXPECT_EQ(grpc_messages(grpc_frame("")), Messages{""});
  EXPECT_EQ(grpc_messages(grpc_frame("\x08\x01") + grpc_frame("xyz")),
            (Messages{"\x08\x01", "xyz"}));
  EXPECT_EQ(grpc_messages(grpc_prefix(3) + "ab"), std::nullopt);      // shorter than declared
  EXPECT_EQ(grpc_messages(grpc_frame("a") + "\0\0"s), std::nullopt);  // a partial prefix
  // The length is unsigned: a declared 4 GiB - 1 is simply missing its bytes.
  EXPECT_EQ(grpc_messages(grpc_prefix(0xffffffff)), std::nullopt);
}

TEST(GrpcWire, StatusComesFromTrailersOrATrailersOnlyAnswer) {
  H2Stream trailers_only;
  trailers_only.headers = {
      {":status", "200"}, {"grpc-status", "5"}, {"grpc-message", "No such job"}};
  EXPECT_EQ(grpc_status(trailers_only), 5);
  EXPECT_EQ(grpc_message(trailers_only), "No such job");

  H2Stream full;
  full.headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  full.trailers = {{"grpc-status", "0"}};
  EXPECT_EQ(grpc_status(full), 0);
  EXPECT_EQ(grpc_message(full), std::nullopt);

  H2Stream garbled;
  // Reading the leading 0 and stopping at the x would turn a broken answer into a success.
  garbled.trailers = {{"grpc-status", "0x"}};
  EXPECT_EQ(grpc_status(garbled), std::nullopt);
  EXPECT_EQ(grpc_status(H2Stream{}), std::nullopt);
}

TEST(GrpcWire, PercentDecoding) {
  // The decoded side is a std::string because one result contains a zero byte. A malformed escape
  // stays as it is and decoding goes on behind it, so "%zz%41" becomes "%zzA".
  const struct {
    const char* encoded;
    std::string decoded;
  } cases[] = {
      {"plain text", "plain text"},
      {"100%25 sure", "100% sure"},
      {"caf%C3%a9", "caf\xc3\xa9"},
      {"%0A%00", "\n\0"s},
      {"50%", "50%"},      // nothing after it
      {"%4", "%4"},        // one digit
      {"%zz%41", "%zzA"},  // not hex, then hex
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.encoded), c.decoded) << c.encoded;
}

TEST(GrpcWire, RequestHeadersAreAGrpcClientsInOrder) {
  const Headers expected{{":method", "POST"},
                         {":scheme", "http"},
                         {":path", "/p/M"},
                         {":authority", "127.0.0.1"},
                         {"content-type", "application/grpc"},
                         {"te", "trailers"},
                         {"authorization", "Bearer t"}};
  EXPECT_EQ(grpc_request_headers("/p/M", "t"), expected);
  // With an empty token the authorization header is left out altogether, hence one header fewer.
  EXPECT_EQ(grpc_request_headers("/p/M", "").size(), expected.size() - 1);
}

TEST(InboundFrames, PassesWholeFramesOnlyWhateverTheReadsCut) {
  InboundFrames inbound({});
  const std::string bytes = frame(0x0, 0x1, 1, "hello") + frame(0x6, 0x1, 0, "12345678");
  std::string passed;
  // One byte at a time: every frame is passed when its last byte arrives, and not before.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    passed += inbound.feed(bytes.substr(i, 1));
    // The first frame has 9 header and 5 payload bytes. After 13 bytes nothing may have passed;
    // the 14th releases the whole frame.
    if (i + 1 < 9 + 5) {
      EXPECT_EQ(passed, "");
    } else if (i + 1 == 9 + 5) {
      EXPECT_EQ(passed, frame(0x0, 0x1, 1, "hello"));
    }
  }
  EXPECT_EQ(passed, bytes);
}

TEST(InboundFrames, LiftsTheStreamLimitOnlyWhenAsked) {
  // The limit, id 3, sits between two other entries, so the edit has to find it by id and leave
  // its neighbours alone.
  const std::string settings =
      frame(0x4, 0x0, 0,
            settings_entry(0x4, 65535) + settings_entry(0x3, 100) + settings_entry(0x6, 16384));
  const std::string lifted = frame(
      0x4, 0x0, 0,
      settings_entry(0x4, 65535) + settings_entry(0x3, 0x7fffffff) + settings_entry(0x6, 16384));
  const std::string ack = frame(0x4, 0x1, 0, "");

  InboundFrames as_sent({});
  EXPECT_EQ(as_sent.feed(settings + ack), settings + ack);
  InboundFrames lifting({.lift_stream_limit = true});
  // The cut at 20 bytes falls inside the entry to be changed: 9 header bytes, 6 of the first entry
  // and 5 of the second. The last byte of the value 100 arrives with the next call, so the edit
  // has to wait for the complete frame.
  EXPECT_EQ(lifting.feed(settings.substr(0, 20)), "");
  EXPECT_EQ(lifting.feed(settings.substr(20) + ack), lifted + ack);
}

TEST(InboundFrames, RecordsEveryGoawayAndWithholdsItWhenAsked) {
  // A GOAWAY payload is a 4-byte last stream id, a 4-byte error code and optional debug data.
  const std::string notice = frame(0x7, 0x0, 0, "\x7f\xff\xff\xff\0\0\0\0"s);
  // The text is added separately because "ca" are hex digits and would be read as part of the \x0b
  // escape. The id bytes 80 00 00 07 have the reserved top bit set and must read as 7; 0x0b is
  // error code 11.
  const std::string final_one = frame(0x7, 0x0, 0, "\x80\0\0\x07\0\0\0\x0b"s + "calm");
  const std::string ping = frame(0x6, 0x0, 0, "12345678");

  InboundFrames passing({});
  EXPECT_EQ(passing.feed(notice + ping + final_one), notice + ping + final_one);
  InboundFrames withholding({.withhold_goaway = true});
  // Only the ping comes through, yet both notices must still be recorded, as the loop below checks
  // for both objects.
  EXPECT_EQ(withholding.feed(notice + ping + final_one), ping);
  for (const auto* inbound : {&passing, &withholding}) {
    ASSERT_EQ(inbound->goaways().size(), 2u);
    EXPECT_EQ(inbound->goaways()[0].last_stream_id, 0x7fffffff);
    EXPECT_EQ(inbound->goaways()[0].error_code, 0u);
    // The reserved bit is not part of the id.
    EXPECT_EQ(inbound->goaways()[1].last_stream_id, 7);
    EXPECT_EQ(inbound->goaways()[1].error_code, 11u);
    EXPECT_EQ(inbound->goaways()[1].debug_data, "calm");
  }
}

}  // namespace
}  // namespace nprh::test
