/*
 * Covers the accept loop and the texts it reports: how accept errors are classified, which flags
 * the sockets carry, how connections are spread over several contexts, and when the loop ends. The
 * fixture opens a listener in SetUp(); start_accepting() spawns accept_until() and runs its
 * context on a second thread. Accepted sockets come back through a vector guarded by a mutex, and
 * the loop's final error through a promise. A test ends the loop by cancelling the token or
 * shutting the socket down, and TearDown() cancels again before it joins the thread.
 */
#include "net/listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

TEST(AcceptRule, ClassifiesEveryErrorByWhatItSaysAboutTheSocket) {
  const struct {
    int error;
    AcceptStep step;
  } cases[] = {
      {EAGAIN, AcceptStep::accept_again},
      {EINTR, AcceptStep::accept_again},
      {ECONNABORTED, AcceptStep::accept_again},
      {EPROTO, AcceptStep::accept_again},
      {EPERM, AcceptStep::accept_again},
      {ENETDOWN, AcceptStep::accept_again},
      {EHOSTUNREACH, AcceptStep::accept_again},
      {ENETUNREACH, AcceptStep::accept_again},
      {EMFILE, AcceptStep::back_off},
      {ENFILE, AcceptStep::back_off},
      {ENOBUFS, AcceptStep::back_off},
      {ENOMEM, AcceptStep::back_off},
      {EIO, AcceptStep::back_off},
      {EBADF, AcceptStep::stop},
      {EINVAL, AcceptStep::stop},
      {ENOTSOCK, AcceptStep::stop},
      {EFAULT, AcceptStep::stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_accept_error(c.error), c.step) << "errno " << c.error;
  }
}

TEST(BindErrorText, NamesTheAddressAndTheError) {
  const auto system = [](int error) { return error_code(error, boost::system::system_category()); };
  // IPv6 addresses stand in brackets so that the port's colon stays distinct, and a scope such as
  // %2 stays inside them.
  const struct {
    tcp::endpoint endpoint;
    error_code error;
    const char* text;
  } cases[] = {
      {{asio::ip::make_address("0.0.0.0"), 8000},
       system(EADDRINUSE),
       "error binding to 0.0.0.0:8000: Address already in use (os error 98)"},
      {{asio::ip::make_address("::1"), 443},
       system(EACCES),
       "error binding to [::1]:443: Permission denied (os error 13)"},
      {{asio::ip::make_address("fe80::1%2"), 8000},
       system(EADDRNOTAVAIL),
       "error binding to [fe80::1%2]:8000: Cannot assign requested address (os error 99)"},
      // Another category's value is not an error number.
      {{asio::ip::make_address("127.0.0.1"), 1},
       asio::error::eof,
       "error binding to 127.0.0.1:1: End of file"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_error_text(c.endpoint, c.error), c.text);
  EXPECT_EQ(accept_stop_text(system(EBADF)),
            "error accepting connections: Bad file descriptor (os error 9)");
}

bool has_flag(int fd, int get_command, int flag) {
  const int flags = ::fcntl(fd, get_command);
  // A failed fcntl() returns -1, which has every bit set, so without its own check any flag would
  // seem present.
  return flags != -1 && (flags & flag) != 0;
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

// A listener on a free loopback port, and accept_until running on a thread of its own.
class AcceptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, which is read back below for the clients to connect
    // to.
    auto opened = Listener::open(context_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(opened) << opened.error().message();
    listener_.emplace(*std::move(opened));
    port_ = listener_->acceptor().local_endpoint().port();
  }

  // Cancelling lets accept_until() finish, which leaves run() without work, so the join returns. A
  // std::thread destroyed while joinable would terminate the process; a test that never started
  // the loop has nothing to join.
  void TearDown() override {
    token_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  // Spawns the coroutine before the thread starts, since run() returns at once when there is no
  // work. Call it once per test: the promise takes a single value.
  void start_accepting() {
    auto on_connection = [this](tcp::socket socket) {
      std::lock_guard lock(mutex_);
      accepted_.push_back(std::move(socket));
      changed_.notify_all();
    };
    asio::co_spawn(
        context_, listener_->accept_until(token_, targets_, on_connection),
        [this](const std::exception_ptr&, error_code error) { outcome_.set_value(error); });
    runner_ = std::thread([this] { context_.run(); });
  }

  // Waits for the n-th accepted connection and returns its descriptor, or -1.
  int accepted_fd(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kDeadline, [&] { return accepted_.size() >= n; })) return -1;
    // `n` counts from 1. The socket stays in `accepted_`, which still owns the descriptor, so the
    // caller must not close it.
    return accepted_[n - 1].native_handle();
  }

  // Gives the error the loop ended with, an empty one after a cancel, or nullopt if it is still
  // running at the deadline. get() uses the future up, so a test can call this only once.
  std::optional<error_code> outcome() {
    if (outcome_future_.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return outcome_future_.get();
  }

  // Declared first so that the listener and the accepted sockets, which are tied to the contexts,
  // are destroyed before them.
  asio::io_context context_;
  // Where accepted sockets go: the accepting context first, then one that nothing runs.
  asio::io_context other_context_;
  std::array<asio::io_context*, 2> targets_{&context_, &other_context_};
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
  ShutdownToken token_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<tcp::socket> accepted_;
  std::promise<error_code> outcome_;
  // Initialized from `outcome_`, so it has to be declared after it.
  std::future<error_code> outcome_future_ = outcome_.get_future();
  std::thread runner_;
};

TEST_F(AcceptFixture, ListeningAndAcceptedSocketsAreCloseOnExecAndNonBlocking) {
  const int listening = listener_->acceptor().native_handle();
  EXPECT_TRUE(has_flag(listening, F_GETFD, FD_CLOEXEC));
  EXPECT_TRUE(has_flag(listening, F_GETFL, O_NONBLOCK));
  EXPECT_EQ(socket_option(listening, SO_REUSEADDR), 1);
  EXPECT_EQ(socket_option(listening, SO_REUSEPORT), 0);

  start_accepting();
  const int client = test::connect_loopback(port_);
  ASSERT_GE(client, 0);
  const int accepted = accepted_fd(1);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(has_flag(accepted, F_GETFD, FD_CLOEXEC));
  EXPECT_TRUE(has_flag(accepted, F_GETFL, O_NONBLOCK));
  ::close(client);

  token_.cancel();
  EXPECT_EQ(outcome(), error_code{});
}

TEST_F(AcceptFixture, HandsTheSocketsToTheContextsInTurn) {
  start_accepting();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(test::connect_loopback(port_));
    ASSERT_GE(clients.back(), 0);
    // Waits for each accept before the next connect, so that the order in `accepted_` is the order
    // of the clients.
    ASSERT_GE(accepted_fd(clients.size()), 0);
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(accepted_[0].get_executor() == context_.get_executor());
    EXPECT_TRUE(accepted_[1].get_executor() == other_context_.get_executor());
    EXPECT_TRUE(accepted_[2].get_executor() == context_.get_executor());
  }
  for (const int client : clients) ::close(client);
}

TEST_F(AcceptFixture, ASecondBindOnThePortInUseFailsWithItsText) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
  // The fixture's listener still holds the port, and SO_REUSEADDR does not let two sockets listen
  // on the same address and port.
  auto second = Listener::open(context_.get_executor(), endpoint);
  ASSERT_FALSE(second);
  EXPECT_EQ(bind_error_text(endpoint, second.error()),
            "error binding to 127.0.0.1:" + std::to_string(port_) +
                ": Address already in use (os error 98)");
}

TEST_F(AcceptFixture, StopsWhenTheListeningSocketIsShutDown) {
  start_accepting();
  // What a listening socket that can no longer accept looks like: every accept fails EINVAL.
  ASSERT_EQ(::shutdown(listener_->acceptor().native_handle(), SHUT_RD), 0);
  const auto stopped = outcome();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, error_code(EINVAL, boost::system::system_category()));
  EXPECT_EQ(accept_stop_text(*stopped),
            "error accepting connections: Invalid argument (os error 22)");
}

// Lowers the soft descriptor limit to the highest open descriptor and fills every free number
// below it, so that the next descriptor anyone opens fails with EMFILE; restore() undoes both.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Starts at the standard streams. The entries `.` and `..` convert to 0 and change nothing;
    // the descriptor of the directory itself is counted too.
    int highest = 2;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(fds))
        highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(fds);
    }
    rlimit lowered = saved_;
    // The limit is one above the highest number allowed. With 0 to 3 open, the directory gets 4
    // and the limit becomes 5; once the directory is closed, one filler takes 4 and the next open
    // fails.
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int i = 0; i <= highest; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  // A copy would close the same descriptors a second time.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  ~DescriptorsExhausted() { restore(); }

  void restore() {
    for (const int fd : fillers_) ::close(fd);
    // Emptied so that the destructor, after an explicit restore(), does not close numbers that may
    // belong to someone else by then.
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_F(AcceptFixture, BacksOffWithOneWarningWhileDescriptorsRunOutAndAcceptsAfterwards) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes open descriptors of their own while they report; with none left
  // for the whole process they fail in ways that have nothing to do with the accept loop.
  GTEST_SKIP() << "exhausts the process's descriptors, which the sanitizer runtime needs";
#endif
  (void)test::LogCapture::instance().take();
  // The client's descriptor exists before the limit is lowered; its connection waits in the
  // backlog while accepting fails.
  const int client = test::connect_loopback(port_);
  ASSERT_GE(client, 0);
  std::string logged;
  {
    // Lives until the end of this block and starts before the loop does, so the first accept
    // already finds no free descriptor.
    DescriptorsExhausted exhausted;
    start_accepting();
    (void)test::wait_until(
        [&] {
          logged += test::LogCapture::instance().take();
          return logged.find("accepting a connection failed") != std::string::npos;
        },
        kDeadline);
  }
  // The failed accepts left the connection in the backlog, so it is accepted once the descriptors
  // are back.
  const int accepted = accepted_fd(1);
  EXPECT_GE(accepted, 0);
  ::close(client);
  token_.cancel();
  EXPECT_EQ(outcome(), error_code{});
  logged += test::LogCapture::instance().take();

  // One line per failed attempt, each the same; the pause keeps them to a few.
  const std::string line =
      " WARN nimbrel_paas_runner_helper::net: accepting a connection failed: Too many open files "
      "(os error 24)\n";
  ASSERT_NE(logged.find(line), std::string::npos) << logged;
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = logged.find('\n', at)) != std::string::npos; ++at) ++lines;
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = logged.find(line, at)) != std::string::npos; at += line.size()) {
    ++warnings;
  }
  // `line` begins at the level, after whatever precedes it, so matches are counted and compared
  // with newlines: two warnings and one other line would give 2 against 3.
  EXPECT_EQ(warnings, lines) << logged;
  EXPECT_LE(warnings, 5u) << logged;
}

}  // namespace
}  // namespace nprh::net
