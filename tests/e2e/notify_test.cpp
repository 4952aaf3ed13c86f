// Readiness and stop notification: with NOTIFY_SOCKET set, the daemon sends READY=1 only once
// its listener accepts connections, and STOPPING=1 once SIGTERM has started the drain.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace nprh::test {
namespace {

// A datagram socket standing in for the service manager's notification socket. `name` is as
// NOTIFY_SOCKET gives it: a path, or an abstract name written with a leading '@'.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket name too long");
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    socklen_t length = sizeof addr;
    if (name_.starts_with('@')) {
      // An abstract name is all of its bytes, without a terminating NUL.
      addr.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0)
      throw std::runtime_error("cannot bind the notification socket");
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() { ::close(fd_); }

  const std::string& name() const { return name_; }

  // The next datagram, or nullopt if none arrives within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

bool has_line(const std::string& datagram, std::string_view line) {
  std::string_view rest = datagram;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    if (rest.substr(0, end) == line) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

struct NotifyCase {
  const char* name;
  bool http1;
  bool abstract_socket;
};

void PrintTo(const NotifyCase& c, std::ostream* out) {
  *out << c.name;
}

class NotifyTest : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(NotifyTest, ReadyOnceListeningAndStoppingOnSigterm) {
  TempDir dir;
  // An abstract name unique to this test: the directory's own name.
  NotifySocket socket(GetParam().abstract_socket ? "@nprh-notify-" + dir.path().filename().string()
                                                 : (dir.path() / "notify").string());
  const std::uint16_t port = free_port();
  std::vector<std::string> args{
      "--listen-address",  "127.0.0.1:" + std::to_string(port), "--jobs-directory",
      dir.path().string(), "--nimbrel-runner-executable",       "/bin/true"};
  if (GetParam().http1) args.insert(args.begin(), "--http1");
  Process daemon(NPRH_DAEMON_PATH, args,
                 {{"NIMBREL_PAAS_RUNNER_TOKEN", std::string(kTestToken)},
                  {"NO_COLOR", "1"},
                  {"NOTIFY_SOCKET", socket.name()}});

  const auto ready = socket.receive(20s);
  ASSERT_TRUE(ready) << daemon.stderr_text();
  EXPECT_TRUE(has_line(*ready, "READY=1")) << *ready;
  EXPECT_TRUE(accepts_connections(port)) << "READY=1 came before the listener was bound";

  daemon.signal(SIGTERM);
  const auto stopping = socket.receive(20s);
  ASSERT_TRUE(stopping);
  EXPECT_TRUE(has_line(*stopping, "STOPPING=1")) << *stopping;
  EXPECT_EQ(daemon.wait_exit(20s), 0) << daemon.stderr_text();
  EXPECT_EQ(daemon.stderr_text(), "");
}

// The socket's name is handled apart from the front end: the abstract name once is enough.
INSTANTIATE_TEST_SUITE_P(Cases, NotifyTest,
                         ::testing::Values(NotifyCase{"Grpc", false, false},
                                           NotifyCase{"Rest", true, false},
                                           NotifyCase{"GrpcAbstractSocket", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nprh::test
