// What REST callers whose token does not match may make the daemon hold: launch bodies of
// 16 MiB in all. Past that such a request gets the answers that need no body, then its
// authorization failure at once, unread, and its connection closed; callers with the token
// are served throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/rest_client.hpp"
#include "support/daemon.hpp"

namespace nprh::test {
namespace {

constexpr std::size_t kLaunchLimit = 2097152;
// Eight bodies of the launch limit spend the 16 MiB.
constexpr int kHolders = 8;

const std::string kWrong = "authorization: Bearer wrong\r\n";
const std::string kRight = "authorization: Bearer test-token\r\n";
const std::string kJson = "content-type: application/json\r\n";

std::string launch(std::string_view headers, std::size_t length) {
  return "POST /launch-job HTTP/1.1\r\nhost: test\r\n" + std::string(headers) +
         "content-length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(RestBudget, WrongTokenBodiesPastTheirBudgetAreRefusedUnreadWhileTheTokenIsServed) {
  Daemon::Options options;
  options.http1 = true;
  Daemon daemon(options);
  const auto port = daemon.port();

  // Each holder's body is counted from its announced length once the daemon asks for it.
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<RawConnection>(port));
    holders.back()->send(launch(kWrong + kJson + "expect: 100-continue\r\n", kLaunchLimit));
    const auto go_ahead = holders.back()->read_response();
    ASSERT_TRUE(go_ahead) << "holder " << i;
    ASSERT_EQ(go_ahead->status, 100) << "holder " << i;
  }

  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
    bool closes = true;  // else kept open, once the body has been dropped
  };
  const std::vector<Case> cases{
      // No body sent: the answer comes without waiting for it.
      {"budget spent", launch(kWrong + kJson, 10), 500, "Wrong authorization"},
      {"header first", launch("authorization: bearer wrong\r\n" + kJson, 2) + "{}", 400,
       "invalid HTTP header (authorization)", false},
      {"content type first", launch(kWrong, 2) + "{}", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"length first", launch(kWrong + kJson, kLaunchLimit + 1), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    RawConnection refused(port);
    refused.send(c.bytes);
    const auto answer = refused.read_response(false, std::chrono::seconds(5));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    if (c.closes) {
      EXPECT_EQ(answer->header("connection"), "close") << c.name;
      EXPECT_TRUE(refused.wait_closed(std::chrono::seconds(5))) << c.name;
    }
  }

  // A caller with the token has its body read and judged as ever.
  {
    RawConnection served(port);
    served.send(launch(kRight + kJson, 2) + "{}");
    const auto answer = served.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "Request body is not proper JSON");
  }

  // A holder that sends its body is answered as under the limit; the room it leaves lets the
  // next such body be read again (the daemon gives it back just after the answer).
  holders.front()->send(std::string(kLaunchLimit, 'x'));
  const auto judged = holders.front()->read_response();
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->status, 400);
  EXPECT_TRUE(judged->body.starts_with("Failed to parse the request body as JSON: "))
      << judged->body;
  std::optional<RawResponse> next;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int attempt = 0; attempt < 1000 && std::chrono::steady_clock::now() < deadline; ++attempt) {
    next = send_one(port, launch(kWrong + kJson, 1) + "x");
    if (!next || next->status != 500) break;
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 400);
  EXPECT_TRUE(next->body.starts_with("Failed to parse the request body as JSON: ")) << next->body;

  holders.clear();
  EXPECT_EQ(daemon.terminate(), 0);
}

// Callers with the token that find the bound for all callers held wait, their bodies unread,
// until a request ends. (In the drain such a wait is a request still arriving: see
// tests/unit/app/rest_stall_test.cpp.)
TEST(RestBudget, BodiesWithTheTokenWaitForRoomUntilARequestEnds) {
  Daemon::Options options;
  options.http1 = true;
  Daemon daemon(options);
  const auto port = daemon.port();
  const std::string announce = launch(kRight + kJson + "expect: 100-continue\r\n", kLaunchLimit);
  // 64 bodies of the launch limit hold the 128 MiB.
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_unique<RawConnection>(port));
    holders.back()->send(announce);
    const auto go_ahead = holders.back()->read_response();
    ASSERT_TRUE(go_ahead) << "holder " << i;
    ASSERT_EQ(go_ahead->status, 100) << "holder " << i;
  }

  {
    RawConnection waiting(port);
    waiting.send(announce);
    EXPECT_FALSE(waiting.read_response(false, std::chrono::milliseconds(500)))
        << "no go-ahead while there is no room";
    holders.front()->send(std::string(kLaunchLimit, 'x'));
    const auto judged = holders.front()->read_response();
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->status, 400);
    const auto go_ahead = waiting.read_response();
    ASSERT_TRUE(go_ahead) << "the room the answered request left";
    EXPECT_EQ(go_ahead->status, 100);

    RawConnection still_waiting(port);
    still_waiting.send(announce);
    EXPECT_FALSE(still_waiting.read_response(false, std::chrono::milliseconds(500)));
  }
  // Gone before the SIGTERM, so that the drain does not wait for their arrival.
  holders.clear();
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace nprh::test
