// The REST front end against the real daemon, with requests written byte by byte.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/rest_client.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/suite_daemon.hpp"
#include "support/wait.hpp"

// Rows of the tables leave their trailing members at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nprh::test {
namespace {

const std::string kVersionText = "Nimbrel PAAS Runner helper, version 1.0.0rc5.dev0";
const std::string kNotProper = "Request body is not proper JSON";

// The length is taken from the body itself, so the framing is right by construction. Tests that
// need a wrong, missing or chunked length call request() and write those headers themselves. Each
// line in `headers` must bring its own CRLF, since content-length is appended directly after it.
std::string with_body(std::string_view method, std::string_view target, std::string_view headers,
                      std::string_view body) {
  return request(method, target,
                 std::string(headers) + "content-length: " + std::to_string(body.size()) + "\r\n") +
         std::string(body);
}

// Adds neither authorization nor content type, so a test can leave out or spoil one of them and
// see which check answers first.
std::string launch(std::string_view headers, std::string_view body) {
  return with_body("POST", "/launch-job", headers, body);
}

// The name is pasted in without JSON escaping, so it must not hold quotes or backslashes. The
// specification is a JSON string of the two characters {}, which is what the launch later writes
// as the payload; launch_body("r", 5) begins {"job_id":5,"runner_name":"r".
std::string launch_body(std::string_view runner_name, std::uint64_t job_id) {
  return R"({"job_id":)" + std::to_string(job_id) + R"(,"runner_name":")" +
         std::string(runner_name) + R"(","specification":"{}","config":"[runner]"})";
}

// One request and what its answer must look like. `request` stays empty where the test sends the
// bytes itself and only hands the answer to expect_row. `head` must be true for a HEAD request,
// because the reader would otherwise wait for the body that content-length announces.
struct Row {
  std::string name;
  std::string request;
  int status;
  std::string body;     // exact, unless `prefix`
  bool prefix = false;  // `body` is a prefix of the answer
  bool head = false;    // the answer has no body
  std::string allow;    // expected "allow" header, when not empty
};

// Checks one answer against its row. When there is no answer, the assertion leaves this function
// only, and the calling test goes on with its next statement.
void expect_row(const Row& row, const std::optional<RawResponse>& response) {
  ASSERT_TRUE(response) << row.name << ": no answer";
  EXPECT_EQ(response->status, row.status) << row.name << ": " << response->body;
  if (row.prefix) {
    EXPECT_TRUE(response->body.starts_with(row.body)) << row.name << ": " << response->body;
  } else {
    EXPECT_EQ(response->body, row.body) << row.name;
  }
  // An empty `allow` means that the header is not looked at, not that it must be absent.
  if (!row.allow.empty()) {
    EXPECT_EQ(response->header("allow"), row.allow) << row.name;
  }
  // Answers without a body, such as the 404 and 405 from routing and the ones to HEAD, may go
  // without a content type.
  if (!response->body.empty()) {
    const auto type = response->header("content-type");
    // A 200 is JSON ("true", "false" or a job's status) except for the version text. Refusals
    // carry plain text whatever their status.
    if (row.status == 200 && row.body != kVersionText) {
      EXPECT_EQ(type, "application/json") << row.name;
    } else {
      EXPECT_EQ(type, "text/plain; charset=utf-8") << row.name;
    }
  }
  // REST answers must not show gRPC headers such as grpc-status. The client has put the names in
  // lower case, so this prefix finds them in any spelling.
  for (const auto& [name, value] : response->headers) {
    EXPECT_FALSE(name.starts_with("grpc")) << row.name << ": " << name;
  }
}

// One daemon for every row that leaves the registry as it found it.
class RestTable : public RestDaemonSuite {
 protected:
  // Every row gets a fresh connection, so a connection closed by one row cannot disturb the next.
  // A row that fails does not stop the rows after it.
  static void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) expect_row(row, send_one(daemon_->port(), row.request, row.head));
  }
};

// The two flags after the body are `prefix` and `head`, followed by the expected allow header. A
// known path with a method it does not serve gives 405, even for an invented method like BREW,
// while a path that matches no route gives 404. Empty segments do not count as parameters, and a
// route name is matched as written: "can%2Dtake-job" is not decoded into "can-take-job".
TEST_F(RestTable, RoutesAndMethods) {
  run({
      {"root", request("GET", "/"), 200, kVersionText},
      {"root ignores the query", request("GET", "/?a=1&b"), 200, kVersionText},
      {"root in absolute form", request("GET", "http://test/"), 200, kVersionText},
      {"root asks no authorization", request("GET", "/", kWrongAuth), 200, kVersionText},
      {"HEAD root", request("HEAD", "/"), 200, "", false, true},
      {"POST root", request("POST", "/"), 405, "", false, false, "GET,HEAD"},
      {"DELETE can-take-job", request("DELETE", "/can-take-job", kAuth), 405, "", false, false,
       "GET,HEAD"},
      {"GET launch-job", request("GET", "/launch-job", kAuth), 405, "", false, false, "POST"},
      {"HEAD launch-job", request("HEAD", "/launch-job", kAuth), 405, "", false, true, "POST"},
      {"PUT job", request("PUT", "/r/5", kAuth), 405, "", false, false, "GET,HEAD,DELETE"},
      {"unknown method", request("BREW", "/r/5", kAuth), 405, "", false, false, "GET,HEAD,DELETE"},
      {"unknown path", request("GET", "/nothing", kAuth), 404, ""},
      {"three segments", request("GET", "/r/5/x", kAuth), 404, ""},
      {"empty id segment", request("GET", "/r/", kAuth), 404, ""},
      {"empty runner segment", request("GET", "//5", kAuth), 404, ""},
      {"trailing slash", request("GET", "/can-take-job/", kAuth), 404, ""},
      {"encoded route name", request("GET", "/can%2Dtake-job", kAuth), 404, ""},
      {"asterisk form", request("OPTIONS", "*"), 404, ""},
  });
}

// HEAD answers what GET answers, headers included, and sends no body: the next answer on the
// connection starts right after the header.
TEST_F(RestTable, HeadRunsTheGetHandlerWithoutTheBody) {
  // The pairs cover success and refusal alike: 200 for the first two, then 400 for the missing
  // header, 404 for the unknown job, 400 for the id that is no number and 500 for the wrong token.
  const struct {
    std::string target;
    std::string headers;
  } cases[] = {{"/", ""},       {"/can-take-job", kAuth}, {"/can-take-job", ""},
               {"/r/5", kAuth}, {"/r/x", kAuth},          {"/can-take-job", kWrongAuth}};
  // All pairs share this connection on purpose: body bytes sent after a HEAD would become the
  // start of the next answer and fail to parse as a status line.
  RawConnection connection(daemon_->port());
  for (const auto& c : cases) {
    connection.send(request("GET", c.target, c.headers));
    const auto get = connection.read_response();
    connection.send(request("HEAD", c.target, c.headers));
    // Passing true is needed because the HEAD answer announces the length of the GET body; the
    // client would otherwise wait for bytes that do not come.
    const auto head = connection.read_response(true);
    ASSERT_TRUE(get && head) << c.target;
    EXPECT_EQ(head->status, get->status) << c.target;
    EXPECT_EQ(head->header("content-type"), get->header("content-type")) << c.target;
    // The length is that of the body GET returned: for "/can-take-job" with the token the body is
    // "true", so HEAD must say 4.
    EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size())) << c.target;
  }
  // The last HEAD has no later round to expose stray bytes after it, so one more GET does that.
  connection.send(request("GET", "/"));
  expect_row({"after the HEADs", "", 200, kVersionText}, connection.read_response());
}

// There are three kinds of failure: no header (400), a header that does not parse as a bearer
// credential (400), and one that parses but differs from the token (500). Exactly one space after
// "Bearer" is the separator, and the rest is compared as it stands, so two spaces give a wrong
// token rather than an invalid header. The row for "/r/abc" without a header shows that this
// presence check comes before the id is parsed.
TEST_F(RestTable, AuthorizationHeader) {
  const std::string missing = "Header of type `authorization` was missing";
  const std::string invalid = "invalid HTTP header (authorization)";
  const std::string wrong = "Wrong authorization";
  run({
      {"no header", request("GET", "/can-take-job"), 400, missing},
      {"HEAD without header", request("HEAD", "/can-take-job"), 400, "", false, true},
      {"lower-case scheme", request("GET", "/can-take-job", "authorization: bearer test-token\r\n"),
       400, invalid},
      {"other scheme", request("GET", "/can-take-job", "authorization: Basic dGVzdA==\r\n"), 400,
       invalid},
      {"scheme alone", request("GET", "/can-take-job", "authorization: Bearer\r\n"), 400, invalid},
      {"non-ASCII token",
       request("GET", "/can-take-job", "authorization: Bearer test-t\xC3\xB6ken\r\n"), 400,
       invalid},
      {"second space is part of the token",
       request("GET", "/can-take-job", "authorization: Bearer  test-token\r\n"), 500, wrong},
      {"tab is part of the token",
       request("GET", "/can-take-job", "authorization: Bearer \ttest-token\r\n"), 500, wrong},
      {"wrong token", request("GET", "/can-take-job", kWrongAuth), 500, wrong},
      {"token differs in case",
       request("GET", "/can-take-job", "authorization: Bearer TEST-TOKEN\r\n"), 500, wrong},
      {"prefix of the token", request("GET", "/can-take-job", "authorization: Bearer test\r\n"),
       500, wrong},
      {"header name in upper case",
       request("GET", "/can-take-job", "AUTHORIZATION: Bearer test-token\r\n"), 200, "true"},
      {"first header counts", request("GET", "/can-take-job", kAuth + kWrongAuth), 200, "true"},
      {"first header counts, wrong first", request("GET", "/can-take-job", kWrongAuth + kAuth), 500,
       wrong},
      {"invalid first header", request("GET", "/can-take-job", "authorization: x\r\n" + kAuth), 400,
       invalid},
      {"can take", request("GET", "/can-take-job", kAuth), 200, "true"},
      {"can take, query ignored", request("GET", "/can-take-job?x=1", kAuth), 200, "true"},
      {"HEAD can take", request("HEAD", "/can-take-job", kAuth), 200, "", false, true},
      {"launch without header", launch(kJson, launch_body("r", 1)), 400, missing},
      {"launch: header before content type", launch("", "not json"), 400, missing},
      {"status without header", request("GET", "/r/abc"), 400, missing},
      {"forget without header", request("DELETE", "/r/5"), 400, missing},
  });
}

// The rows fix the order of checks: the path is parsed before the token is compared, and the token
// is compared before the job is looked up. So "/r/abc" with a wrong token gives 400, but "/r/5"
// with it gives 500. Where an id is expected to be accepted, "No such job" is the proof: "+5",
// "007" and "%35" all parse as numbers, and so does 18446744073709551615, the largest 64-bit
// value, while one more is refused.
TEST_F(RestTable, PathParameters) {
  const std::string invalid = "Invalid URL: ";
  run({
      {"letters", request("GET", "/r/abc", kAuth), 400,
       "Invalid URL: Cannot parse the value at index 1 with value `abc` to a `u64`"},
      {"negative", request("GET", "/r/-1", kAuth), 400, invalid, true},
      {"fraction", request("GET", "/r/5.0", kAuth), 400, invalid, true},
      {"space", request("GET", "/r/%205", kAuth), 400, invalid, true},
      {"above u64", request("GET", "/r/18446744073709551616", kAuth), 400,
       "Invalid URL: Cannot parse the value at index 1 with value `18446744073709551616` to a "
       "`u64`"},
      {"plus alone", request("GET", "/r/+", kAuth), 400, invalid, true},
      {"runner name not UTF-8", request("GET", "/%FF/5", kAuth), 400,
       "Invalid URL: The parameter `runner_name` at index 0 is not valid UTF-8 after "
       "percent-decoding"},
      {"id not UTF-8", request("GET", "/r/%C3", kAuth), 400, invalid, true},
      {"broken escape", request("GET", "/r%zz/5", kAuth), 400, invalid, true},
      {"path before token", request("GET", "/r/abc", kWrongAuth), 400, invalid, true},
      {"forget: path before token", request("DELETE", "/r/x", kWrongAuth), 400, invalid, true},
      {"token before operation", request("GET", "/r/5", kWrongAuth), 500, "Wrong authorization"},
      {"unknown job", request("GET", "/r/5", kAuth), 404, "No such job"},
      {"HEAD unknown job", request("HEAD", "/r/5", kAuth), 404, "", false, true},
      {"leading plus", request("GET", "/r/+5", kAuth), 404, "No such job"},
      {"leading zeros", request("GET", "/r/007", kAuth), 404, "No such job"},
      {"largest id", request("GET", "/r/18446744073709551615", kAuth), 404, "No such job"},
      {"encoded id", request("GET", "/r/%35", kAuth), 404, "No such job"},
      {"encoded slash in name", request("GET", "/a%2Fb/5", kAuth), 404, "No such job"},
      {"query ignored", request("GET", "/r/5?id=x", kAuth), 404, "No such job"},
      {"forget unknown job", request("DELETE", "/r/5", kAuth), 204, ""},
  });
}

// A launch passes these checks in turn: authorization header present and well formed, content
// type, JSON syntax, token, and last the shape of the value. Rows with a wrong token show where
// the token check sits: "not json" without a content type gives 415, broken JSON gives 400, but
// "[1,2]", which is valid JSON of the wrong shape, gives 500.
TEST_F(RestTable, LaunchBodyRefusals) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  // Builds a row with the right token and content type and with valid JSON, so that only the shape
  // check is left to refuse it. The id must be written as a plain whole number: 1e2 is refused
  // although its value is 100.
  const auto refused = [&](std::string name, std::string body) {
    return Row{std::move(name), launch(kAuth + kJson, body), 400, kNotProper};
  };
  run({
      {"no content type", launch(kAuth, launch_body("r", 1)), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", launch(kAuth + "content-type: text/plain\r\n", launch_body("r", 1)),
       415, "Expected request with `Content-Type: application/json`"},
      {"json as a parameter only",
       launch(kAuth + "content-type: text/plain; x=application/json\r\n", launch_body("r", 1)), 415,
       "Expected request with `Content-Type: application/json`"},
      {"content type before the body is read", launch(kWrongAuth, "not json"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"suffix type with charset reaches the token check",
       launch(kWrongAuth + "content-type: application/vnd.example+json; charset=utf-8\r\n",
              launch_body("r", 1)),
       500, "Wrong authorization"},
      {"upper-case type reaches the token check",
       launch(kWrongAuth + "content-type: Application/JSON\r\n", launch_body("r", 1)), 500,
       "Wrong authorization"},
      {"syntax before token", launch(kWrongAuth + kJson, "{\"job_id\": 5,"), 400, parse, true},
      {"empty body", launch(kAuth + kJson, ""), 400, parse, true},
      {"invalid UTF-8 in a string", launch(kAuth + kJson, "[\"\xFF\"]"), 400, parse, true},
      {"shape after token", launch(kWrongAuth + kJson, "[1,2]"), 500, "Wrong authorization"},
      {"only the first value is read", launch(kWrongAuth + kJson, "[1,2] }{ garbage"), 500,
       "Wrong authorization"},
      refused("fractional id",
              R"({"job_id":5.0,"runner_name":"r","specification":"","config":""})"),
      refused("negative id", R"({"job_id":-1,"runner_name":"r","specification":"","config":""})"),
      refused("string id", R"({"job_id":"5","runner_name":"r","specification":"","config":""})"),
      refused("exponent id", R"({"job_id":1e2,"runner_name":"r","specification":"","config":""})"),
      refused("null id", R"({"job_id":null,"runner_name":"r","specification":"","config":""})"),
      refused(
          "id above u64",
          R"({"job_id":18446744073709551616,"runner_name":"r","specification":"","config":""})"),
      refused("null name", R"({"job_id":5,"runner_name":null,"specification":"","config":""})"),
      refused("number as name", R"({"job_id":5,"runner_name":7,"specification":"","config":""})"),
      refused("object as config",
              R"({"job_id":5,"runner_name":"r","specification":"","config":{}})"),
      refused("missing member", R"({"job_id":5,"runner_name":"r","specification":""})"),
      refused("repeated member",
              R"({"job_id":5,"runner_name":"r","specification":"","config":"","job_id":6})"),
      refused("short array", R"([5,"r",""])"),
      refused("long array", R"([5,"r","","",""])"),
      refused("array in the wrong order", R"(["r",5,"",""])"),
      refused("scalar", "5"),
      refused("member names are case-sensitive",
              R"({"Job_id":5,"runner_name":"r","specification":"","config":""})"),
  });
}

// The limit is 2 MiB, which is 2097152 bytes. These cases approach it from both sides, with a
// declared length and with chunks, and then break bodies off or garble them. The first case
// declares 2097153 bytes and sends none, so an answer can only come from the declared length.
TEST_F(RestTable, BodyLimitAndBrokenBodies) {
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  // A declared length over the limit is refused without waiting for the body.
  expect_row({"declared length", "", 413, too_large},
             send_one(daemon_->port(), request("POST", "/launch-job",
                                               kAuth + kJson + "content-length: 2097153\r\n")));
  // A chunked body is counted as it comes.
  {
    // The connection is held here rather than inside send_one, because its closing is checked
    // after the answer.
    RawConnection connection(daemon_->port());
    connection.send(
        request("POST", "/launch-job", kAuth + kJson + "transfer-encoding: chunked\r\n"));
    const std::string chunk(1024 * 1024, ' ');
    // Chunk sizes are hexadecimal: 100000 is 1048576, the size of `chunk`. Two chunks reach the
    // limit exactly and the third passes it. The closing zero chunk is never sent, so the daemon
    // has to answer before the body ends.
    for (int i = 0; i < 3; ++i) connection.send("100000\r\n" + chunk + "\r\n");
    expect_row({"chunked", "", 413, too_large}, connection.read_response());
    EXPECT_TRUE(connection.wait_closed());
  }
  // Exactly at the limit is still read (and then parsed: leading spaces are no value).
  {
    // 2097150 spaces and the two brackets make exactly 2097152 bytes. With a wrong token the
    // expected 500 shows that the body was buffered and parsed, and no job is started.
    const std::string body = std::string(2097152 - 2, ' ') + "[]";
    expect_row({"at the limit", "", 500, "Wrong authorization"},
               send_one(daemon_->port(), launch(kWrongAuth + kJson, body)));
  }
  // The peer stops sending halfway through the body.
  {
    RawConnection connection(daemon_->port());
    connection.send(request("POST", "/launch-job", kAuth + kJson + "content-length: 100\r\n") +
                    "{\"job_id\":");
    // Only 10 of the 100 announced bytes have been sent. Closing just the write side gives the
    // daemon an early end of the body while the answer can still come back.
    connection.shutdown_write();
    expect_row({"broken off", "", 400, "Failed to buffer the request body: ", true},
               connection.read_response());
  }
  // Refused on its header, with a body larger than any launch: the connection is not read on.
  {
    // 3000000 bytes are over the limit, yet the answer is 415 and not 413: the missing content
    // type is noticed before the length.
    RawConnection big(daemon_->port());
    big.send(request("POST", "/launch-job", kAuth + "content-length: 3000000\r\n"));
    expect_row(
        {"large refused body", "", 415, "Expected request with `Content-Type: application/json`"},
        big.read_response());
    EXPECT_TRUE(big.wait_closed());
  }

  // A chunked body with a malformed chunk size.
  expect_row({"bad chunk", "", 400, "Failed to buffer the request body: ", true},
             send_one(daemon_->port(), request("POST", "/launch-job",
                                               kAuth + kJson + "transfer-encoding: chunked\r\n") +
                                           "zz\r\n[]\r\n0\r\n\r\n"));
}

// Every row goes over the same connection. A body that the handler has no use for must still be
// removed to its last byte, or its rest would be taken for the next request line. Each row
// therefore also tests the one before it, and the order of the rows matters.
TEST_F(RestTable, KeepAliveAcrossRequestsAndIgnoredBodies) {
  RawConnection connection(daemon_->port());
  const std::string big_body(300 * 1024, 'x');
  // The row before "last" sends 1 MiB of the wrong type. It is below the launch limit and the
  // connection stays usable, unlike the 3000000-byte case in BodyLimitAndBrokenBodies.
  const Row rows[] = {
      {"root", request("GET", "/"), 200, kVersionText},
      {"GET with a body", with_body("GET", "/can-take-job", kAuth, big_body), 200, "true"},
      {"404 with a body", with_body("GET", "/nothing", "", "abc"), 404, ""},
      {"405 with a body", with_body("PUT", "/r/5", "", "abc"), 405, "", false, false,
       "GET,HEAD,DELETE"},
      {"chunked body on a job route",
       request("DELETE", "/r/5", kAuth + "transfer-encoding: chunked\r\n") +
           "3\r\nabc\r\n0\r\n\r\n",
       204, ""},
      {"HEAD", request("HEAD", "/r/5", kAuth), 404, "", false, true},
      {"refused launch body", launch(kWrongAuth + kJson, "[1]"), 500, "Wrong authorization"},
      {"launch body of the wrong type", launch(kAuth, std::string(1024 * 1024, 'x')), 415,
       "Expected request with `Content-Type: application/json`"},
      {"last", request("GET", "/can-take-job", kAuth), 200, "true"},
  };
  for (const auto& row : rows) {
    connection.send(row.request);
    // The next request is sent only after this answer has been read, so these rows do not
    // pipeline.
    expect_row(row, connection.read_response(row.head));
  }
  // Pipelined: both answers arrive, in order.
  connection.send(request("GET", "/") + request("GET", "/r/5", kAuth));
  // Both requests left in a single send. If both answers arrive together, the client keeps the
  // second one for the next call.
  expect_row({"pipelined 1", "", 200, kVersionText}, connection.read_response());
  expect_row({"pipelined 2", "", 404, "No such job"}, connection.read_response());
  // "connection: close" is honoured after the answer.
  connection.send(request("GET", "/", "connection: close\r\n"));
  const auto last = connection.read_response();
  expect_row({"close", "", 200, kVersionText}, last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(connection.wait_closed());
}

// A connection that has never authorized gets 15 answers refusing authorization kept alive;
// the 16th goes with "connection: close". Other answers do not count, nor does anything once
// the token has matched.
TEST_F(RestTable, RefusalsOfAuthorizationEndANeverAuthorizedConnection) {
  const std::string wrong = request("GET", "/can-take-job", kWrongAuth);
  const std::string missing = request("DELETE", "/r/5");
  const std::string malformed = request("GET", "/r/5", "authorization: Basic abc\r\n");
  const std::string right = request("GET", "/can-take-job", kAuth);
  const auto times = [](std::vector<std::string> requests, int n, const std::string& one) {
    for (int i = 0; i < n; ++i) requests.push_back(one);
    return requests;
  };
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    bool closed;  // after the last one
  };
  const Case cases[] = {
      {"sixteen wrong tokens", times({}, 16, wrong), true},
      {"missing and malformed count alike",
       times(times(times({}, 5, missing), 5, malformed), 6, wrong), true},
      {"fifteen", times({}, 15, wrong), false},
      {"other answers do not count",
       times(times(times({}, 15, wrong), 5, request("GET", "/")), 5, request("GET", "/nothing")),
       false},
      {"authorized first", times({right}, 20, wrong), false},
      {"authorized after some", times(times({}, 10, wrong), 1, right), false},
  };
  for (const auto& c : cases) {
    RawConnection connection(daemon_->port());
    auto requests = c.requests;
    if (!c.closed) requests.push_back(request("GET", "/"));  // still served
    for (std::size_t i = 0; i < requests.size(); ++i) {
      connection.send(requests[i]);
      const auto response = connection.read_response();
      ASSERT_TRUE(response) << c.name << " #" << i;
      const bool last = i + 1 == requests.size();
      EXPECT_EQ(response->header("connection") == "close", last && c.closed) << c.name << " #" << i;
    }
    if (c.closed) {
      EXPECT_TRUE(connection.wait_closed()) << c.name;
    }
  }
}

// Once the bytes cannot be parsed there is no way to tell where another request would begin, so
// each of these answers must be followed by a close. Only the status is compared, not the body.
TEST_F(RestTable, MalformedRequestsCloseTheConnection) {
  const struct {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"not HTTP", "hello\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nx: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawConnection connection(daemon_->port());
    connection.send(c.bytes);
    const auto response = connection.read_response();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_TRUE(connection.wait_closed()) << c.name;
  }
  // The daemon still serves.
  expect_row({"after", "", 200, kVersionText}, send_one(daemon_->port(), request("GET", "/")));
}

// With "expect: 100-continue" the client holds its body back until told to go on, so the go-ahead
// must come exactly when the handler starts to read.
TEST_F(RestTable, ContinueIsSentOnlyWhenTheBodyIsWanted) {
  RawConnection connection(daemon_->port());
  const std::string body = "[1]";
  connection.send(request("POST", "/launch-job",
                          kWrongAuth + kJson + "expect: 100-continue\r\ncontent-length: 3\r\n"));
  // The interim answer is returned as a response of its own, without a body. The final answer
  // needs a second read_response call.
  const auto go_ahead = connection.read_response();
  ASSERT_TRUE(go_ahead);
  EXPECT_EQ(go_ahead->status, 100);
  // The three bytes match the declared content-length and are sent only after the go-ahead. The
  // expected 500 comes from the token check, which runs once the body has been parsed.
  connection.send(body);
  expect_row({"after continue", "", 500, "Wrong authorization"}, connection.read_response());

  // Refused on its header: the final answer comes at once, and since the body may or may not
  // follow, the connection is not reused.
  connection.send(
      request("POST", "/launch-job", kAuth + "expect: 100-continue\r\ncontent-length: 3\r\n"));
  // The very first answer on this request must already be the final 415, with no 100 before it.
  const auto refused = connection.read_response();
  expect_row({"no continue", "", 415, "Expected request with `Content-Type: application/json`"},
             refused);
  EXPECT_TRUE(connection.wait_closed());
}

// Connections that wait in the backlog together are all taken, not one per wake-up.
TEST_F(RestTable, ConnectionsArrivingTogetherAreAllServed) {
  // RawConnection cannot be copied or moved, so the growing vector holds pointers.
  std::vector<std::unique_ptr<RawConnection>> connections;
  // All 64 connections are opened before anything is sent, so several can be waiting to be
  // accepted at the same moment.
  for (int i = 0; i < 64; ++i)
    connections.push_back(std::make_unique<RawConnection>(daemon_->port()));
  for (auto& connection : connections) connection->send(request("GET", "/"));
  // A connection left behind in the backlog would show here as a missing answer after 5 s.
  for (auto& connection : connections) {
    expect_row({"together", "", 200, kVersionText}, connection->read_response(false, 5s));
  }
}

// Listener and connections must not leak into runner children.
TEST_F(RestTable, SocketsAreCloseOnExecAndNonBlocking) {
  // The answered request proves that the daemon has accepted this connection, so its socket is
  // among the descriptors listed below.
  RawConnection connection(daemon_->port());
  connection.send(request("GET", "/"));
  ASSERT_TRUE(connection.read_response());
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(daemon_->process().pid());
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir / "fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // A descriptor may be closed between the listing and this read, which is no failure. Files,
    // pipes and other descriptors are not looked at.
    if (ec || !target.string().starts_with("socket:")) continue;
    std::ifstream info(fd_dir / "fdinfo" / entry.path().filename());
    std::string key;
    std::string flags;
    // The fdinfo file is read word by word until the key "flags:"; the word after it is the value.
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    // The kernel prints these flags in octal. A value of 02004002, for example, has both bits
    // tested below: 02000000 for close-on-exec and 04000 for non-blocking.
    const unsigned long value = std::stoul(flags, nullptr, 8);
    EXPECT_NE(value & 02000000, 0u) << entry.path() << " not close-on-exec";
    EXPECT_NE(value & 04000, 0u) << entry.path() << " blocking";
    ++sockets;
  }
  // Without this count the test would pass if the loop had found no socket at all.
  EXPECT_GE(sockets, 2);  // the listener and our connection at least
}

// Launch and the job's life: each needs a registry of its own.
TEST(RestJobs, LaunchStatusForget) {
  // The script's fourth argument is the path of its payload file, and it waits for that path with
  // ".release" added. It gives up after 600 naps of 0.05 s, about 30 s, so it does not linger when
  // the test fails early. The exit code 3 can be told apart from the 0 that is reported while a
  // job runs.
  TempDir scripts;
  const auto runner = scripts.path() / "runner";
  // Runs until its job's "release" file appears, then exits with 3.
  write_script(runner, R"(
payload="$4"
i=0
while [ ! -e "$payload.release" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
exit 3)");
  Daemon daemon(Daemon::Options{.http1 = true, .runner = runner});
  const auto port = daemon.port();

  expect_row({"launch", "", 201, ""}, send_one(port, launch(kAuth + kJson, launch_body("r", 5))));
  // The second launch is accepted while the first job is still running. Its answer is kept because
  // expect_row does not look at the content type of an empty body.
  const auto created = send_one(port, launch(kAuth + kJson, launch_body("other", 9)));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->header("content-type"), std::nullopt);
  // An empty answer may leave content-length out or say 0; both are accepted.
  EXPECT_EQ(created->header("content-length").value_or("0"), "0");

  // Being unable to take a job is not an error: the status stays 200 and the body carries the
  // answer.
  expect_row({"can take", "", 200, "false"},
             send_one(port, request("GET", "/can-take-job", kAuth)));
  // exit_code is 0 for as long as the job runs, so it means something only once "running" is
  // false.
  expect_row({"running", "", 200, R"({"exit_code":0,"running":true})"},
             send_one(port, request("GET", "/r/5", kAuth)));
  // Runner names are case-sensitive: "/R/5" is a different key from "/r/5".
  expect_row({"other key", "", 404, "No such job"}, send_one(port, request("GET", "/R/5", kAuth)));
  expect_row({"forget running", "", 400, "Cannot forget job 5, as it is still running"},
             send_one(port, request("DELETE", "/r/5", kAuth)));
  // The refused forget must have left the job in the registry, still running.
  expect_row({"still running", "", 200, R"({"exit_code":0,"running":true})"},
             send_one(port, request("GET", "/r/5", kAuth)));

  { std::ofstream(daemon.jobs_directory() / "r-5.json.release"); }
  // Holds the last polled answer, which is checked as a whole after the wait. Only job 5 was
  // released; the job of "other" waits for a file of its own.
  std::optional<RawResponse> status;
  wait_until(
      [&] {
        status = send_one(port, request("GET", "/r/5", kAuth));
        // The word "true" can occur in the status only as the value of "running". A missing answer
        // ends the wait too, and expect_row then reports it.
        return !status || status->body.find("true") == std::string::npos;
      },
      20s);
  expect_row({"ended", "", 200, R"({"exit_code":3,"running":false})"}, status);

  expect_row({"forget ended", "", 204, ""}, send_one(port, request("DELETE", "/r/5", kAuth)));
  // Forgetting answers 204 whether or not the job exists, so only this lookup shows that the job
  // is gone.
  expect_row({"forgotten", "", 404, "No such job"}, send_one(port, request("GET", "/r/5", kAuth)));
  expect_row({"forget again", "", 204, ""}, send_one(port, request("DELETE", "/r/5", kAuth)));
  // The script of "other" was never released and may still be waiting, yet the daemon must end
  // with 0.
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(RestJobs, LaunchBodiesThatFit) {
  Daemon daemon(Daemon::Options{.http1 = true});
  const struct {
    std::string name;
    std::string headers;
    std::string body;
    std::string file;  // the payload file the launch writes
    std::string payload;
  } cases[] = {
      {"object", kJson, launch_body("a", 1), "a-1.json", "{}"},
      {"extra members ignored", kJson,
       R"({"x":[{"job_id":"no"}],"job_id":2,"runner_name":"b","specification":"s\n\u00e9","config":"","job":null})",
       "b-2.json", "s\n\xC3\xA9"},
      {"array", kJson, R"([18446744073709551615,"c","payload","conf"])",
       "c-18446744073709551615.json", "payload"},
      {"problem+json with charset", "content-type: application/problem+json; charset=utf-8\r\n",
       R"( {"config":"","specification":"p","runner_name":"d","job_id":4} trailing)", "d-4.json",
       "p"},
  };
  for (const auto& c : cases) {
    expect_row({c.name, "", 201, ""}, send_one(daemon.port(), launch(kAuth + c.headers, c.body)));
    // The file is read without waiting, so the launch must have written it before it answers 201.
    EXPECT_EQ(read_file(daemon.jobs_directory() / c.file), c.payload) << c.name;
  }
  // A runner name with "/" is refused by the launch itself, through the status mapping.
  const auto refused = send_one(daemon.port(), launch(kAuth + kJson, launch_body("a/b", 1)));
  // This body is well formed and complete, so every check of the request passes and the refusal
  // comes from the operation.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(daemon.terminate(), 0);
}

// A launch that fails answers 500 with the operation's own text, and changes no job.
TEST(RestJobs, LaunchFailuresAnswerTheOperationsText) {
  Daemon daemon(Daemon::Options{.http1 = true, .runner = "/nonexistent/nimbrel-runner"});
  const auto& jobs = daemon.jobs_directory();
  std::filesystem::create_directory(jobs / "d-1.json");
  std::filesystem::create_directory(jobs / "c-1.config.toml");
  const Row rows[] = {
      {"directory at the payload's name", launch(kAuth + kJson, launch_body("d", 1)), 500,
       "Error writing job details to file system: Is a directory (os error 21)"},
      {"directory at the configuration's name", launch(kAuth + kJson, launch_body("c", 1)), 500,
       "Error writing runner config to file system: Is a directory (os error 21)"},
      {"runner cannot start", launch(kAuth + kJson, launch_body("r", 1)), 500,
       "Error spawning subprocess: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) expect_row(row, send_one(daemon.port(), row.request));
  // The payload file written before the configuration failed stays; no temporary file does.
  EXPECT_EQ(read_file(jobs / "c-1.json"), "{}");
  for (const auto& entry : std::filesystem::directory_iterator(jobs)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  expect_row({"nothing launched", "", 200, "true"},
             send_one(daemon.port(), request("GET", "/can-take-job", kAuth)));
  EXPECT_EQ(daemon.terminate(), 0);
}

// A REST request logs only what its operation logs; a refused one logs nothing.
TEST(RestLog, OnlyTheOperationsOwnLines) {
  Daemon daemon(Daemon::Options{.http1 = true});
  const auto port = daemon.port();
  // Remembers how much was logged during startup, so that only the lines caused by the requests
  // below are judged.
  const std::size_t before = daemon.process().stdout_text().size();
  // Three refused requests and the version page come first, and the one request that reaches its
  // operation comes last. Its closing line then marks a point by which the earlier requests have
  // all been answered.
  ASSERT_TRUE(send_one(port, request("GET", "/can-take-job", kWrongAuth)));
  ASSERT_TRUE(send_one(port, request("GET", "/r/x", kAuth)));
  ASSERT_TRUE(send_one(port, launch(kAuth + kJson, "[1]")));
  ASSERT_TRUE(send_one(port, request("GET", "/")));
  ASSERT_TRUE(send_one(port, request("GET", "/can-take-job", kAuth)));
  // The answer can reach the client before the log line reaches this process, so the output has to
  // be waited for.
  ASSERT_TRUE(daemon.process().wait_for_stdout("close time.busy", 10s));
  const std::string text = daemon.process().stdout_text().substr(before);
  // Equal first and last positions mean that the word does not occur twice. They would also be
  // equal if it were absent, which the next check rules out.
  EXPECT_EQ(text.find("Processing"), text.rfind("Processing")) << text;
  EXPECT_NE(text.find(" INFO can_take_job: nimbrel_paas_runner_helper::service: Processing"),
            std::string::npos)
      << text;
  std::size_t lines = 0;
  // The comparison adds 1 for each newline and 0 otherwise.
  for (const char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << text;  // "Processing" and the span's close
  // The token was sent in a header and must not turn up in the log.
  EXPECT_EQ(text.find("test-token"), std::string::npos);
  EXPECT_EQ(daemon.terminate(), 0);
}

// Sends the head of a JSON launch that declares `length` body bytes and asks for a go-ahead,
// then `first` of those bytes. Succeeds once the go-ahead came: it proves that the handler
// runs and waits for the rest of the body.
testing::AssertionResult begin_awaited_launch(RawConnection& connection, std::string_view auth,
                                              std::size_t length, std::string_view first) {
  // The first body bytes travel in the same send as the head, so part of the body is on its way
  // before the go-ahead is read.
  connection.send(request("POST", "/launch-job",
                          std::string(auth) + kJson + "expect: 100-continue\r\ncontent-length: " +
                              std::to_string(length) + "\r\n") +
                  std::string(first));
  const auto go_ahead = connection.read_response();
  // Failures are returned rather than asserted here, so the caller's ASSERT_TRUE can end the whole
  // test.
  if (!go_ahead) return testing::AssertionFailure() << "no go-ahead";
  if (go_ahead->status != 100)
    return testing::AssertionFailure() << "status " << go_ahead->status << " instead of 100";
  return testing::AssertionSuccess();
}

// Covers both kinds of idle connection: one that has been served and is being kept alive, and one
// that has not sent a byte. Neither has a request the drain would need to wait for.
TEST(RestDrain, IdleKeepAliveConnectionClosesAtOnce) {
  Daemon daemon(Daemon::Options{.http1 = true});
  RawConnection idle(daemon.port());
  idle.send(request("GET", "/"));
  ASSERT_TRUE(idle.read_response());
  RawConnection never_asked(daemon.port());
  daemon.process().signal(SIGTERM);
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(never_asked.wait_closed());
  EXPECT_EQ(daemon.process().wait_exit(20s), 0);
}

TEST(RestDrain, RequestInProgressIsAnsweredThenTheConnectionCloses) {
  Daemon daemon(Daemon::Options{.http1 = true});
  const auto port = daemon.port();
  RawConnection busy(port);
  const std::string body = launch_body("r", 1);
  // The handler is reading the body when the drain starts; the listener closing proves that
  // the drain has begun.
  ASSERT_TRUE(begin_awaited_launch(busy, kWrongAuth, body.size(), body.substr(0, 5)));
  // The order matters: signal first, then wait until new connections are refused, and only then
  // send the rest of the body. Sent earlier, the request could finish before the drain began.
  daemon.process().signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !accepts_connections(port); }, 10s))
      << "the listener is still open";
  busy.send(body.substr(5));
  const auto response = busy.read_response();
  // The wrong token makes 500 the proof that the whole body was still read and judged during the
  // drain, without starting a job that would have to be ended.
  expect_row({"in progress", "", 500, "Wrong authorization"}, response);
  // The answer itself must announce the close, so that a client does not send another request on
  // this connection.
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(busy.wait_closed());
  EXPECT_EQ(daemon.process().wait_exit(20s), 0);
}

// A request that is still arriving when the drain starts gets a few seconds more, then its
// connection is closed unanswered: the daemon's exit does not wait for it. A header that has
// begun to arrive counts as much as a body; a body left over after its answer is cut short.
TEST(RestDrain, RequestsThatNeverFinishArrivingDoNotHoldTheExit) {
  Daemon daemon(Daemon::Options{.http1 = true});
  const auto port = daemon.port();
  RawConnection half_body(port);
  // One byte of the announced 100 has come, and the handler is known to be waiting for the other
  // 99.
  ASSERT_TRUE(begin_awaited_launch(half_body, kAuth, 100, "{"));
  // Each served once first, so that the daemon has accepted it before the SIGTERM.
  const std::string served = "GET / HTTP/1.1\r\nhost: test\r\n\r\n";
  RawConnection half_header(port);
  half_header.send(served);
  ASSERT_TRUE(half_header.read_response());
  half_header.send("GET / HTTP/1.1\r\nhost: test\r\n");
  // Answered before its body has come: the rest is dropped only while the grace lasts.
  RawConnection half_dropped(port);
  half_dropped.send(served);
  ASSERT_TRUE(half_dropped.read_response());
  half_dropped.send("GET / HTTP/1.1\r\nhost: test\r\ncontent-length: 100\r\n\r\nx");
  // The SIGTERM must find its request begun, not still waiting in the socket.
  ASSERT_TRUE(half_dropped.wait_until_read());

  daemon.process().signal(SIGTERM);
  // The grace (5 s) and the children's (none here) bound the exit. The one test that waits a
  // grace out at the daemon's own value; the others shorten theirs in-process.
  EXPECT_EQ(daemon.process().wait_exit(20s), 0);
  // Read after the exit: an unfinished request must end in a bare close, without even an error
  // answer.
  EXPECT_FALSE(half_body.read_response(false, 5s));
  EXPECT_TRUE(half_body.wait_closed(5s));
  EXPECT_FALSE(half_header.read_response(false, 5s));
  EXPECT_TRUE(half_header.wait_closed(5s));
  // This request was complete enough to be answered, since "/" does not need its body. The answer
  // can still be read after the daemon has gone, and it must name the close because 99 body bytes
  // never came.
  const auto answer = half_dropped.read_response(false, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("connection"), "close");
}

// The held port must stay open until the daemon has tried to bind, so `held` lives to the end of
// the test. The daemon is run as a plain process because it is expected to end by itself.
TEST(RestLifecycle, BusyPortFailsWithTheOsError) {
  // Hold a listening socket on a port, then start the daemon there.
  const HeldPort held;
  const std::string address = held.address();
  // NO_COLOR keeps colour codes out of the output, which is compared as exact text below.
  Process process(NPRH_DAEMON_PATH, {"--http1", "--listen-address", address},
                  {{"NIMBREL_PAAS_RUNNER_TOKEN", "t"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(process.wait_exit(20s), 101);
  // Nothing else may appear on stderr. 98 is the Linux error number for an address in use.
  EXPECT_EQ(process.stderr_text(),
            "error binding to " + address + ": Address already in use (os error 98)\n");
  // The start message is on stdout although binding failed, so it has to be written before the
  // attempt.
  EXPECT_NE(process.stdout_text().find(
                "Nimbrel PAAS Runner starting REST on HTTP/1.1, binding to " + address),
            std::string::npos);
}

}  // namespace
}  // namespace nprh::test
