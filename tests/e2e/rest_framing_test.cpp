// Where a REST request's body ends: chunk lines and trailers that never end, and transfer
// codings the daemon cannot frame. Each is answered and its connection closed, since the rest
// of the body could otherwise be read as the next request.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/rest_client.hpp"
#include "support/suite_daemon.hpp"

// Rows of the tables leave their trailing members at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nprh::test {
namespace {

const std::string kChunked = "transfer-encoding: chunked\r\n";
const std::string kTooLong = "Failed to buffer the request body: chunk header limit exceeded";

struct Case {
  std::string name;
  std::string bytes;
  int status;
  std::string body;
  bool closes = true;
};

class RestFraming : public RestDaemonSuite {
 protected:
  static void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      RawConnection connection(daemon_->port());
      connection.send(c.bytes);
      const auto response = connection.read_response(false, std::chrono::seconds(5));
      ASSERT_TRUE(response) << c.name << ": no answer";
      EXPECT_EQ(response->status, c.status) << c.name << ": " << response->body;
      EXPECT_EQ(response->body, c.body) << c.name;
      if (c.closes) {
        EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(5))) << c.name;
      } else {
        connection.send(request("GET", "/"));
        const auto next = connection.read_response();
        ASSERT_TRUE(next) << c.name << ": not kept open";
        EXPECT_EQ(next->status, 200) << c.name;
      }
    }
  }
};

// Four times the bound for a chunk line: the line, or the trailer, has not ended when the
// daemon must give up on it.
const std::string kEndless(64 * 1024, 'a');

TEST_F(RestFraming, ChunkLinesAndTrailersThatNeverEnd) {
  const std::string launch = request("POST", "/launch-job", kAuth + kJson + kChunked);
  const std::string wrong_launch = request("POST", "/launch-job", kWrongAuth + kJson + kChunked);
  const std::string root = request("GET", "/", kChunked);
  run({
      {"extension", launch + "1;a=" + kEndless, 400, kTooLong},
      {"leading zeros", launch + std::string(kEndless.size(), '0'), 400, kTooLong},
      {"whitespace", launch + "1" + std::string(kEndless.size(), ' '), 400, kTooLong},
      {"second chunk", launch + "1\r\n[\r\n1;b=" + kEndless, 400, kTooLong},
      {"trailer line", launch + "2\r\n[]\r\n0\r\nx-trailer: " + kEndless, 400, kTooLong},
      {"many trailer lines",
       launch + "2\r\n[]\r\n0\r\n" +
           [] {
             std::string lines;
             while (lines.size() < kEndless.size()) lines += "x-t: 1\r\n";
             return lines;
           }(),
       400, kTooLong},
      // Bodies that are dropped rather than read get the HTTP layer's empty 400.
      {"dropped on /", root + "1;a=" + kEndless, 400, ""},
      {"dropped on a job route", request("GET", "/r/5", kAuth + kChunked) + kEndless, 400, ""},
      {"dropped on an unknown path", request("GET", "/nothing", kChunked) + kEndless, 400, ""},
      {"dropped after a refused launch",
       request("POST", "/launch-job", kAuth + kChunked) + "0\r\nx: " + kEndless, 400, ""},
      // Long lines within the bound still pass.
      {"8 KiB extension", wrong_launch + "2;e=" + std::string(8192, 'e') + "\r\n[]\r\n0\r\n\r\n",
       500, "Wrong authorization", false},
      {"8 KiB trailer", root + "1\r\nx\r\n0\r\nx-t: " + std::string(8192, 't') + "\r\n\r\n", 200,
       "Nimbrel PAAS Runner helper, version 1.0.0rc5.dev0", false},
  });
}

TEST_F(RestFraming, TransferCodingsThatCannotBeFramed) {
  const std::string chunk = "3\r\nabc\r\n0\r\n\r\n";
  const std::string version_text = "Nimbrel PAAS Runner helper, version 1.0.0rc5.dev0";
  run({
      {"chunked, then identity",
       request("GET", "/", "transfer-encoding: chunked, identity\r\n") + chunk, 400, ""},
      {"not chunked, with a length",
       request("POST", "/launch-job",
               kAuth + kJson + "transfer-encoding: xchunked\r\ncontent-length: 2\r\n") +
           "[]",
       400, ""},
      {"identity alone", request("GET", "/", "transfer-encoding: identity\r\n"), 400, ""},
      {"chunked twice", request("GET", "/", "transfer-encoding: chunked, CHUNKED\r\n") + chunk, 400,
       ""},
      {"gzip before chunked", request("GET", "/", "transfer-encoding: gzip, chunked\r\n") + chunk,
       501, ""},
      {"gzip in a field of its own",
       request("GET", "/", "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n") + chunk,
       501, ""},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nhost: test\r\n" + kChunked + "\r\n" + chunk, 400, ""},
      // What stays as it was.
      {"chunked", request("GET", "/", kChunked) + chunk, 200, version_text, false},
      {"Chunked, any case", request("GET", "/", "transfer-encoding: Chunked\r\n") + chunk, 200,
       version_text, false},
  });
}

}  // namespace
}  // namespace nprh::test
