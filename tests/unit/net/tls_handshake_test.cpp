#include "net/tls_handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "metrics/counts.hpp"
#include "support/daemon.hpp"
#include "support/loopback.hpp"
#include "support/test_pki.hpp"
#include "support/wait.hpp"

namespace nprh::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

test::TestPki& pki() {
  static test::TestPki made;
  return made;
}

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\ncontent-length: 9\r\nconnection: close\r\n\r\nover TLS\n";

// A front end's connection that answers once and closes.
class AnswerOnce final : public ManagedConnection {
 public:
  AnswerOnce(TlsStream stream, std::shared_ptr<ConnectionRegistry::Seat> seat)
      : executor_(stream.get_executor()), stream_(std::move(stream)), seat_(std::move(seat)) {}
  asio::any_io_executor executor() const override { return executor_; }
  void begin_drain() override {}
  void evict() override {}
  asio::awaitable<void> run() {
    (void)co_await asio::async_write(stream_, asio::buffer(kAnswer),
                                     asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  asio::any_io_executor executor_;
  TlsStream stream_;
  std::shared_ptr<ConnectionRegistry::Seat> seat_;
};

// Serves TLS on a loopback port with one thread: each connection whose handshake completes
// gets kAnswer and is closed.
class TlsServer {
 public:
  TlsServer(std::shared_ptr<tls::ServerTls> tls, HandshakeSettings settings,
            std::size_t connection_limit = 64)
      : gates_(std::make_shared<HandshakeGates>(contexts_, settings.per_thread)) {
    auto listener =
        Listener::open(context_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error("cannot listen");
    port_ = listener->acceptor().local_endpoint().port();
    runner_ = std::thread([this] { context_.run(); });
    auto open = with_tls_handshake(
        std::move(tls), gates_,
        [this](TlsStream stream, std::shared_ptr<ConnectionRegistry::Seat> seat) {
          ++handed_over_;
          auto connection = std::make_shared<AnswerOnce>(std::move(stream), std::move(seat));
          auto task = connection->run();
          return OpenedConnection{std::move(connection), std::move(task)};
        },
        settings.timeout);
    server_ = std::thread([this, listener = std::move(*listener), open = std::move(open),
                           connection_limit]() mutable {
      (void)serve_connections(std::move(listener), contexts_, token_, connection_limit,
                              std::move(open));
    });
  }
  ~TlsServer() {
    drain();
    work_.reset();
    runner_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int handed_over() const { return handed_over_.load(); }

  // Cancels the token and waits for the drain's end.
  void drain() {
    token_.cancel();
    if (server_.joinable()) server_.join();
  }

  // Handshakes running and waiting, read on the server's thread.
  std::pair<std::size_t, std::size_t> gate() {
    std::promise<std::pair<std::size_t, std::size_t>> promise;
    asio::post(context_, [&] {
      promise.set_value({gates_->running(context_), gates_->waiting(context_)});
    });
    return promise.get_future().get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::array<asio::io_context*, 1> context_list_{&context_};
  Listener::Contexts contexts_{context_list_};
  std::shared_ptr<HandshakeGates> gates_;
  ShutdownToken token_;
  std::uint16_t port_ = 0;
  std::atomic<int> handed_over_{0};
  std::thread runner_;
  std::thread server_;
};

std::shared_ptr<tls::ServerTls> load(tls::Application application, bool mutual = false) {
  TlsFiles files{pki().server.certificate, pki().server.key, std::nullopt};
  if (mutual) files.client_ca = pki().ca;
  auto loaded = tls::ServerTls::load(files, application);
  if (!loaded) throw std::runtime_error(loaded.error().message);
  return loaded.value();
}

// openssl s_client with `args`, its exit status and everything it wrote. With -ign_eof it
// reads until the server closes, so that an alert sent after the client's side of a TLS 1.3
// handshake is seen too.
struct ClientRun {
  std::optional<int> status;
  std::string output;
};
ClientRun s_client(std::uint16_t port, std::vector<std::string> args) {
  std::vector<std::string> all = test::s_client_arguments(port, pki().ca);
  all.push_back("-ign_eof");
  all.insert(all.end(), args.begin(), args.end());
  test::Process client("/usr/bin/openssl", all, {});
  const auto status = client.wait_exit(20s);
  return {status, client.stdout_text() + client.stderr_text()};
}

TEST(TlsHandshake, StockClientCases) {
  const std::string client_cert = pki().client.certificate.string();
  const std::string client_key = pki().client.key.string();
  struct Case {
    std::string name;
    tls::Application application;
    bool mutual;
    std::vector<std::string> args;
    bool served;
    std::vector<std::string> fragments;  // of the client's output
  };
  const Case cases[] = {
      {"TLS 1.3",
       tls::Application::h2_only,
       false,
       {"-tls1_3", "-alpn", "h2"},
       true,
       {"Protocol  : TLSv1.3", "ALPN protocol: h2", "over TLS"}},
      {"TLS 1.2",
       tls::Application::h2_only,
       false,
       {"-tls1_2", "-alpn", "h2,http/1.1"},
       true,
       {"Protocol  : TLSv1.2", "ALPN protocol: h2", "over TLS"}},
      // The client's own settings must first allow the old version.
      {"TLS 1.1",
       tls::Application::h2_only,
       false,
       {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-alpn", "h2"},
       false,
       {"alert protocol version"}},
      {"h2 without ALPN", tls::Application::h2_only, false, {}, false, {"no application protocol"}},
      {"h2, client offers http/1.1 only",
       tls::Application::h2_only,
       false,
       {"-alpn", "http/1.1"},
       false,
       {"no application protocol"}},
      {"http/1.1 without ALPN",
       tls::Application::http1,
       false,
       {},
       true,
       {"No ALPN negotiated", "over TLS"}},
      {"http/1.1 from h2 and http/1.1",
       tls::Application::http1,
       false,
       {"-alpn", "h2,http/1.1"},
       true,
       {"ALPN protocol: http/1.1", "over TLS"}},
      {"http/1.1, client offers h2 only",
       tls::Application::http1,
       false,
       {"-alpn", "h2"},
       false,
       {"no application protocol"}},
      {"client certificate",
       tls::Application::http1,
       true,
       {"-cert", client_cert, "-key", client_key},
       true,
       {"over TLS"}},
      {"no client certificate, TLS 1.3",
       tls::Application::http1,
       true,
       {"-tls1_3"},
       false,
       {"certificate required"}},
      {"no client certificate, TLS 1.2",
       tls::Application::http1,
       true,
       {"-tls1_2"},
       false,
       {"handshake failure"}},
      {"client certificate of another CA",
       tls::Application::http1,
       true,
       {"-cert", pki().foreign_client.certificate.string(), "-key",
        pki().foreign_client.key.string()},
       false,
       {"unknown ca"}},
      {"expired client certificate",
       tls::Application::http1,
       true,
       {"-cert", pki().expired_client.certificate.string(), "-key",
        pki().expired_client.key.string()},
       false,
       {"certificate expired"}},
  };
  for (const auto& c : cases) {
    TlsServer server(load(c.application, c.mutual), {});
    const auto run = s_client(server.port(), c.args);
    ASSERT_TRUE(run.status.has_value()) << c.name;
    for (const auto& fragment : c.fragments) {
      EXPECT_NE(run.output.find(fragment), std::string::npos)
          << c.name << ": no \"" << fragment << "\" in\n"
          << run.output;
    }
    EXPECT_EQ(server.handed_over(), c.served ? 1 : 0) << c.name << "\n" << run.output;
    if (!c.served) {
      EXPECT_EQ(run.output.find("over TLS"), std::string::npos) << c.name;
    }
  }
}

TEST(TlsHandshake, PlaintextIsClosedUnanswered) {
  TlsServer server(load(tls::Application::http1), {});
  for (const std::string_view hello : {std::string_view("GET / HTTP/1.1\r\nhost: x\r\n\r\n"),
                                       std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")}) {
    test::LoopbackConnection connection(server.port());
    ASSERT_TRUE(connection.send(hello));
    EXPECT_EQ(connection.receive(5s), "");
    EXPECT_TRUE(connection.peer_closed());
  }
  EXPECT_EQ(server.handed_over(), 0);
}

TEST(TlsHandshake, AHandshakeThatNeverCompletesIsClosedAtItsTimeout) {
  metrics::enable();
  const auto timeouts = [] {
    return metrics::snapshot()
        .closes[static_cast<std::size_t>(metrics::CloseReason::handshake_timeout)];
  };
  const auto before = timeouts();
  TlsServer server(load(tls::Application::h2_only), {.timeout = 200ms});
  test::LoopbackConnection silent(server.port());
  test::LoopbackConnection half(server.port());
  ASSERT_TRUE(half.send(std::string_view("\x16\x03\x01\x02\x00", 5)));  // a record header only
  for (auto* connection : {&silent, &half}) {
    EXPECT_EQ(connection->receive(5s), "");
    EXPECT_TRUE(connection->peer_closed());
  }
  EXPECT_EQ(timeouts() - before, 2u);
}

TEST(TlsHandshake, EachThreadRunsAtMostItsLimitAndTheRestWaitTheirTurn) {
  TlsServer server(load(tls::Application::h2_only), {.per_thread = 2});
  std::vector<test::LoopbackConnection> silent;
  for (int i = 0; i < 3; ++i) silent.emplace_back(server.port());
  using Gate = std::pair<std::size_t, std::size_t>;
  ASSERT_TRUE(test::wait_until([&] { return server.gate() == Gate{2, 1}; }, 5s));
  // A client that would complete waits behind them, and is served once places are free.
  std::thread client([&] {
    const auto run = s_client(server.port(), {"-alpn", "h2"});
    EXPECT_NE(run.output.find("over TLS"), std::string::npos) << run.output;
  });
  ASSERT_TRUE(test::wait_until([&] { return server.gate() == Gate{2, 2}; }, 5s));
  EXPECT_EQ(server.handed_over(), 0);
  silent.clear();
  client.join();
  EXPECT_EQ(server.handed_over(), 1);
  ASSERT_TRUE(test::wait_until([&] { return server.gate() == Gate{0, 0}; }, 5s));
}

TEST(TlsHandshake, CountsAsAConnectionThatHasNotAuthorized) {
  // At the limit, the handshake accepted first makes room for the next connection.
  TlsServer server(load(tls::Application::h2_only), {}, /*connection_limit=*/1);
  test::LoopbackConnection first(server.port());
  ASSERT_TRUE(test::wait_until([&] { return server.gate().first == 1; }, 5s));
  test::LoopbackConnection second(server.port());
  EXPECT_EQ(first.receive(5s), "");
  EXPECT_TRUE(first.peer_closed());
  // The drain closes a handshake in progress at once.
  server.drain();
  EXPECT_EQ(second.receive(5s), "");
  EXPECT_TRUE(second.peer_closed());
}

}  // namespace
}  // namespace nprh::net
