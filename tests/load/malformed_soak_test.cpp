// A bounded soak of malformed input on either front end: random bytes, truncated frames,
// requests sent halfway and left open, oversized bodies. Throughout, a checking caller must
// keep getting correct answers without long gaps, and the daemon's memory must stay bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "load/load_support.hpp"
#include "support/daemon.hpp"
#include "support/loopback.hpp"

namespace nprh::test {
namespace {

// The main loop looks at the clock only between rounds of checking calls, so a slow last round may
// end later than this.
constexpr auto kSoak = std::chrono::seconds(kSanitized ? 8 : 5);
constexpr unsigned kAttackers = 4;
// Connections each attacker leaves half-sent before it closes the oldest.
constexpr std::size_t kHeldOpen = 16;
// Longest wait for a valid answer while the daemon is being fed garbage.
constexpr auto kLongestGap = std::chrono::seconds(kSanitized ? 10 : 3);
// Growth of the resident set that still counts as bounded: a few oversized bodies in flight.
constexpr std::size_t kRssGrowthKib = (kSanitized ? 256 : 64) * 1024;

using Attack = void (*)(std::uint16_t port, std::mt19937& random,
                        std::deque<LoopbackConnection>& held);

// Never returns an empty string: the length is drawn from 1 to `max` inclusive, so `max` must be
// at least 1. Each byte is the low eight bits of one draw.
std::string random_bytes(std::mt19937& random, std::size_t max) {
  std::string bytes(std::uniform_int_distribution<std::size_t>(1, max)(random), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Takes over the connection and keeps the deque at kHeldOpen entries or fewer: with 16 held, the
// first is dropped before the seventeenth goes in. Each sending thread has its own deque, so no
// lock is needed.
void hold(std::deque<LoopbackConnection>& held, LoopbackConnection connection) {
  if (held.size() == kHeldOpen) held.pop_front();
  held.push_back(std::move(connection));
}

// The connection is a temporary that ends with the statement, so it is dropped right after the
// send without reading an answer.
void send_random(std::uint16_t port, std::mt19937& random, std::deque<LoopbackConnection>&) {
  LoopbackConnection(port).send(random_bytes(random, 8192));
}

// --- HTTP/2 ------------------------------------------------------------------------------

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Builds the nine bytes that open an HTTP/2 frame: a 24-bit length, type, flags and a 32-bit
// stream number, high byte first. A length of 4000 (0x0FA0) becomes 00 0F A0. The length is the
// caller's claim and need not match what follows, which the truncated frames rely on.
std::string frame_header(std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                         std::uint32_t stream) {
  return {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length),       static_cast<char>(type),
          static_cast<char>(flags),        static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
}

// A HEADERS frame opening a real call, its header block in HPACK literals without indexing.
std::string call_headers(std::uint32_t stream, std::string_view method) {
  std::string block;
  // Writes a zero byte (literal, new name), then name and value, each after its length. A length
  // takes one byte only up to 126, since HPACK uses the top bit for Huffman coding and 127 for
  // longer lengths; names and values must stay within that.
  auto literal = [&](std::string_view name, std::string_view value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  literal(":method", "POST");
  literal(":scheme", "http");
  literal(":path", "/nimbrel.runner.PAASResourceRunner/" + std::string(method));
  literal(":authority", "x");
  literal("content-type", "application/grpc");
  literal("te", "trailers");
  literal("authorization", "Bearer " + std::string(kTestToken));
  // Type 1 is HEADERS and flag 4 END_HEADERS. END_STREAM is left unset so that the stream stays
  // open for the message.
  return frame_header(static_cast<std::uint32_t>(block.size()), 1, 4, stream) + block;
}

// A call whose message ends before its announced length, or that is never finished.
void send_truncated_message(std::uint16_t port, std::mt19937& random,
                            std::deque<LoopbackConnection>& held) {
  LoopbackConnection connection(port);
  // The prefix announces 0x64 = 100 bytes and 1 to 20 follow, so at least 80 are missing. The
  // explicit size 5 is needed because the literal starts with a NUL, where a plain conversion
  // would stop.
  const std::string message_start = std::string("\0\0\0\0\x64", 5) + random_bytes(random, 20);
  const bool finished = random() % 2 == 0;
  // Preface, empty SETTINGS and HEADERS are valid, so the daemon gets as far as the message. The
  // DATA frame's own length is right; flag 1, END_STREAM, is set only for the finished variant.
  connection.send(
      std::string(kPreface) + frame_header(0, 4, 0, 0) + call_headers(1, "JobStatus") +
      frame_header(static_cast<std::uint32_t>(message_start.size()), 0, finished ? 1 : 0, 1) +
      message_start);
  if (finished) {
    (void)connection.receive(std::chrono::milliseconds(50));
  } else {
    hold(held, std::move(connection));
  }
}

void send_truncated_frame(std::uint16_t port, std::mt19937& random,
                          std::deque<LoopbackConnection>&) {
  LoopbackConnection connection(port);
  // An empty SETTINGS frame, then a HEADERS frame that promises more than it brings.
  connection.send(std::string(kPreface) + frame_header(0, 4, 0, 0) + frame_header(4000, 1, 4, 1) +
                  random_bytes(random, 300));
  (void)connection.receive(std::chrono::milliseconds(20));
}

void send_random_frames(std::uint16_t port, std::mt19937& random, std::deque<LoopbackConnection>&) {
  LoopbackConnection connection(port);
  connection.send(std::string(kPreface) + frame_header(0, 4, 0, 0));
  // Each length matches its payload, so the frames stay in step and the daemon has to judge all
  // eight unless it gives up earlier. Types 0 to 9 are those HTTP/2 itself defines; streams run
  // from 0 to 7.
  for (int i = 0; i < 8; ++i) {
    const std::string payload = random_bytes(random, 512);
    connection.send(frame_header(static_cast<std::uint32_t>(payload.size()),
                                 static_cast<std::uint8_t>(random() % 10),
                                 static_cast<std::uint8_t>(random()), random() % 8) +
                    payload);
  }
}

void hold_half_preface(std::uint16_t port, std::mt19937& random,
                       std::deque<LoopbackConnection>& held) {
  LoopbackConnection connection(port);
  // The preface has 24 bytes, so the cut is 1 + (0 to 22): at least one byte goes out and at least
  // one is missing.
  connection.send(kPreface.substr(0, 1 + random() % (kPreface.size() - 1)));
  hold(held, std::move(connection));
}

// Uses a real caller, since the message must be well formed and only its 5 MiB body too large. The
// accepted gRPC codes are 11, OUT_OF_RANGE, and 8, RESOURCE_EXHAUSTED.
void send_oversized_message(std::uint16_t port, std::mt19937&, std::deque<LoopbackConnection>&) {
  auto caller = load_caller(FrontEnd::grpc, "127.0.0.1:" + std::to_string(port), kTestToken);
  const Reply reply = caller->launch_job("big", 1, std::string(5 << 20, 'x'), "");
  // The size check answers; it never launches, and never leaves the call hanging.
  EXPECT_TRUE(reply.answered_with(11) || reply.answered_with(8)) << reply.describe();
}

// --- HTTP/1.1 ----------------------------------------------------------------------------

const std::string kAuthorization = "authorization: Bearer " + std::string(kTestToken) + "\r\n";

void send_truncated_request(std::uint16_t port, std::mt19937& random,
                            std::deque<LoopbackConnection>&) {
  const std::string request = "GET /can-take-job HTTP/1.1\r\nhost: x\r\n" + kAuthorization + "\r\n";
  // The cut lies between 0 and size - 1, so the blank line ending the headers is never complete;
  // at 0 the daemon sees a connection without a request.
  LoopbackConnection(port).send(request.substr(0, random() % request.size()));
}

void hold_half_request(std::uint16_t port, std::mt19937& random,
                       std::deque<LoopbackConnection>& held) {
  LoopbackConnection connection(port);
  const std::string request = "POST /launch-job HTTP/1.1\r\nhost: x\r\n" + kAuthorization +
                              "content-type: application/json\r\ncontent-length: 100\r\n\r\n{";
  // At least one byte is sent and at least the final brace is kept back. The longest cut thus ends
  // after the headers, with the daemon waiting for 100 body bytes.
  connection.send(request.substr(0, 1 + random() % (request.size() - 1)));
  hold(held, std::move(connection));
}

void send_oversized_body(std::uint16_t port, std::mt19937& random,
                         std::deque<LoopbackConnection>&) {
  LoopbackConnection connection(port);
  const bool huge_length = random() % 2 == 0;
  // Either 1 TiB is announced and only 4096 bytes follow, or 3 MiB are announced and sent in full.
  // This covers both a refusal by the header alone and a body that really arrives. The ull suffix
  // keeps the shift by 40 within its type.
  const std::size_t length = huge_length ? 1ull << 40 : 3 << 20;
  connection.send("POST /launch-job HTTP/1.1\r\nhost: x\r\n" + kAuthorization +
                  "content-type: application/json\r\ncontent-length: " + std::to_string(length) +
                  "\r\n\r\n");
  connection.send(std::string(huge_length ? 4096 : length, ' '));
  const std::string answer = connection.receive(std::chrono::seconds(2), 64);
  // Refused as too large, or closed; never accepted.
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 413", 0) == 0) << answer;
}

void send_oversized_header(std::uint16_t port, std::mt19937&, std::deque<LoopbackConnection>&) {
  LoopbackConnection connection(port);
  connection.send("GET /can-take-job HTTP/1.1\r\nhost: x\r\nx-filler: " +
                  std::string(256 << 10, 'a') + "\r\n" + kAuthorization + "\r\n");
  const std::string answer = connection.receive(std::chrono::seconds(2), 64);
  // Any refusal will do, and so will a close without an answer; only a 200 at the very start of
  // the answer fails.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), std::string::npos) << answer;
}

void send_bad_chunks(std::uint16_t port, std::mt19937& random, std::deque<LoopbackConnection>&) {
  LoopbackConnection connection(port);
  // The chunk size has more than the sixteen hex digits that fit in 64 bits, so a parser that lets
  // it wrap around would misread the bytes after it.
  connection.send("POST /launch-job HTTP/1.1\r\nhost: x\r\n" + kAuthorization +
                  "content-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n" +
                  "fffffffffffffffffff\r\n" + random_bytes(random, 256));
  (void)connection.receive(std::chrono::milliseconds(20));
}

// The tables are built once, even when several threads come here first, and only read afterwards,
// so the threads can share them by reference.
const std::vector<Attack>& attacks(FrontEnd front_end) {
  static const std::vector<Attack> http2{
      send_random,       send_truncated_frame,   send_random_frames,
      hold_half_preface, send_truncated_message, send_oversized_message};
  static const std::vector<Attack> http1{send_random,           send_truncated_request,
                                         hold_half_request,     send_oversized_body,
                                         send_oversized_header, send_bad_chunks};
  return front_end == FrontEnd::grpc ? http2 : http1;
}

class MalformedSoak : public ::testing::TestWithParam<FrontEnd> {};

TEST_P(MalformedSoak, ValidCallsKeepBeingAnsweredAndMemoryStaysBounded) {
  Daemon::Options options;
  options.http1 = GetParam() == FrontEnd::rest;
  // A small quarantine, so that freed buffers show up as freed.
  if (kSanitized) options.env.emplace_back("ASAN_OPTIONS", "quarantine_size_mb=16");
  Daemon daemon(options);
  const pid_t pid = daemon.process().pid();
  auto checker = load_caller(GetParam(), daemon.address(), kTestToken);
  // The first call comes before the baseline is read, so memory the daemon takes up for its first
  // connection and call does not count as growth.
  ASSERT_TRUE(is_can_take_true(checker->can_take_job()));
  const std::size_t rss_before = resident_kib(pid);

  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (unsigned i = 0; i < kAttackers; ++i) {
    // The threads use `daemon` and `stop` by reference, so they must be joined before either goes
    // away. `stop` is looked at only between two sends, so a join may have to wait for the one
    // under way.
    attackers.emplace_back([&, i] {
      std::mt19937 random(1234 + i);  // a fixed sequence of attacks per thread
      std::deque<LoopbackConnection> held;
      const auto& table = attacks(GetParam());
      while (!stop) table[random() % table.size()](daemon.port(), random, held);
    });
  }

  const auto start = std::chrono::steady_clock::now();
  auto last_answer = start;
  std::chrono::steady_clock::duration longest_gap{};
  std::size_t rss_peak = rss_before;
  while (std::chrono::steady_clock::now() - start < kSoak) {
    const Reply capacity = checker->can_take_job();
    const Reply unknown = checker->job_status("soak", 7);
    ASSERT_TRUE(is_can_take_true(capacity)) << capacity.describe();
    ASSERT_TRUE(is_no_such_job(unknown)) << unknown.describe();
    const auto now = std::chrono::steady_clock::now();
    // A gap runs from the end of one round to the end of the next, so it spans both calls and the
    // memory reading. Rounds ending at 1.0 s and 1.4 s give 0.4 s; the first gap counts from
    // `start`.
    longest_gap = std::max(longest_gap, now - last_answer);
    last_answer = now;
    rss_peak = std::max(rss_peak, resident_kib(pid));
  }
  stop = true;
  for (auto& attacker : attackers) attacker.join();

  EXPECT_LT(longest_gap, kLongestGap);
  // Without sanitizers the allowance is 64 * 1024 = 65536 KiB, so a baseline of 20000 KiB requires
  // a peak below 85536 KiB.
  EXPECT_LT(rss_peak, rss_before + kRssGrowthKib)
      << "RSS grew from " << rss_before << " KiB to " << rss_peak << " KiB";
  // The same caller must still be served after the garbage has stopped, not only in between.
  EXPECT_TRUE(is_can_take_true(checker->can_take_job()));
  checker.reset();
  // Only an orderly exit gives 0: death by the signal itself would be reported as 128 + 15 = 143,
  // and a time-out as nullopt.
  EXPECT_EQ(daemon.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, MalformedSoak,
                         ::testing::Values(FrontEnd::grpc, FrontEnd::rest), FrontEndName());

}  // namespace
}  // namespace nprh::test
