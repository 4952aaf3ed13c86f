#include "net/tls_handshake.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "metrics/counts.hpp"

namespace nprh::net {

namespace asio = boost::asio;
using asio::ip::tcp;

HandshakeGates::HandshakeGates(Listener::Contexts contexts, std::size_t per_thread)
    : per_thread_(per_thread < 1 ? 1 : per_thread) {
  gates_.reserve(contexts.size());
  for (auto* context : contexts) gates_.push_back(Gate{context, 0, {}});
}

HandshakeGates::Gate& HandshakeGates::gate_of(asio::io_context& context) {
  for (auto& gate : gates_) {
    if (gate.context == &context) return gate;
  }
  // Sockets come only from the given contexts.
  std::abort();
}

void HandshakeGates::acquire(asio::io_context& context, std::function<void()> start) {
  auto& gate = gate_of(context);
  if (gate.running < per_thread_) {
    ++gate.running;
    start();
    return;
  }
  gate.waiting.push_back(std::move(start));
}

void HandshakeGates::release(asio::io_context& context) {
  auto& gate = gate_of(context);
  if (gate.waiting.empty()) {
    --gate.running;
    return;
  }
  // The place goes to the next in line; posted, so that a chain of handshakes closed while
  // waiting does not nest.
  asio::post(context, std::move(gate.waiting.front()));
  gate.waiting.pop_front();
}

std::size_t HandshakeGates::running(asio::io_context& context) {
  return gate_of(context).running;
}

std::size_t HandshakeGates::waiting(asio::io_context& context) {
  return gate_of(context).waiting.size();
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class TlsConnection final : public ManagedConnection,
                            public std::enable_shared_from_this<TlsConnection> {
 public:
  TlsConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                std::shared_ptr<HandshakeGates> gates,
                std::shared_ptr<ConnectionRegistry::Seat> seat,
                std::shared_ptr<const OpenTlsConnection> open,
                std::chrono::steady_clock::duration timeout)
      : executor_(socket.get_executor()),
        io_context_(static_cast<asio::io_context&>(executor_.context())),
        context_(std::move(context)),
        stream_(std::in_place, std::move(socket), *context_),
        gates_(std::move(gates)),
        seat_(std::move(seat)),
        open_(std::move(open)),
        deadline_(executor_, timeout),
        turn_(executor_, asio::steady_timer::time_point::max()) {}

  [[nodiscard]] asio::any_io_executor executor() const override { return executor_; }

  void begin_drain() override {
    if (inner_) {
      inner_->begin_drain();
    } else {
      close();
    }
  }

  void evict() override {
    if (inner_) {
      inner_->evict();
    } else {
      close();
    }
  }

  // The handshake, then the front end's connection until it ends.
  asio::awaitable<void> run() {
    const auto self = shared_from_this();
    // The handshake's flights and the session ticket after it are small writes each, which
    // must not wait for the peer's acknowledgement of the one before.
    boost::system::error_code ignored;
    stream_->lowest_layer().set_option(tcp::no_delay(true), ignored);
    deadline_.async_wait([self](const boost::system::error_code& error) {
      if (error || self->closed_ || self->inner_) return;
      metrics::count_close(metrics::CloseReason::handshake_timeout);
      self->close();
    });
    gates_->acquire(io_context_, [self] {
      if (self->gave_up_) {
        self->gates_->release(self->io_context_);
        return;
      }
      self->placed_ = true;
      self->turn_.cancel();
    });
    while (!placed_ && !closed_) (void)co_await turn_.async_wait(kAwait);
    if (!placed_) {
      gave_up_ = true;  // the place, once it comes, is given back at once
      co_return;
    }
    const auto [error] = co_await stream_->async_handshake(asio::ssl::stream_base::server, kAwait);
    gates_->release(io_context_);
    deadline_.cancel();
    if (error || closed_) {
      if (!closed_) drop_received_input();
      close();
      co_return;
    }
    auto opened = (*open_)(std::move(*stream_), std::move(seat_));
    stream_.reset();
    inner_ = std::move(opened.connection);
    co_await std::move(opened.task);
  }

 private:
  // A refused peer may already have sent more (a TLS 1.3 client its first request after its
  // Finished): closing with it unread would reset the connection, and the reset could destroy
  // the alert before the peer reads why.
  void drop_received_input() {
    std::array<char, 4096> scratch;
    const int fd = stream_->lowest_layer().native_handle();
    for (int i = 0; i < 16; ++i) {
      if (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) return;
    }
  }

  void close() {
    if (closed_ || inner_) return;
    closed_ = true;
    deadline_.cancel();
    turn_.cancel();
    boost::system::error_code ignored;
    stream_->lowest_layer().close(ignored);
    // The seat is free now, not only when this connection's task has ended.
    seat_.reset();
  }

  const asio::any_io_executor executor_;
  asio::io_context& io_context_;
  const std::shared_ptr<asio::ssl::context> context_;
  std::optional<TlsStream> stream_;
  const std::shared_ptr<HandshakeGates> gates_;
  std::shared_ptr<ConnectionRegistry::Seat> seat_;
  const std::shared_ptr<const OpenTlsConnection> open_;
  asio::steady_timer deadline_;
  asio::steady_timer turn_;  // never expires; cancelled when a place is free or at the close
  std::shared_ptr<ManagedConnection> inner_;  // the front end's, once the handshake is done
  bool placed_ = false;
  bool gave_up_ = false;
  bool closed_ = false;
};

}  // namespace

OpenConnection with_tls_handshake(std::shared_ptr<tls::ServerTls> tls,
                                  std::shared_ptr<HandshakeGates> gates, OpenTlsConnection open,
                                  std::chrono::steady_clock::duration timeout) {
  auto shared_open = std::make_shared<const OpenTlsConnection>(std::move(open));
  return [tls = std::move(tls), gates = std::move(gates), shared_open, timeout](
             tcp::socket socket, std::shared_ptr<ConnectionRegistry::Seat> seat) {
    auto connection = std::make_shared<TlsConnection>(std::move(socket), tls->context(), gates,
                                                      std::move(seat), shared_open, timeout);
    auto task = connection->run();
    return OpenedConnection{std::move(connection), std::move(task)};
  };
}

OpenConnection with_tls_handshake(std::shared_ptr<tls::ServerTls> tls, Listener::Contexts contexts,
                                  OpenTlsConnection open, HandshakeSettings settings) {
  return with_tls_handshake(std::move(tls),
                            std::make_shared<HandshakeGates>(contexts, settings.per_thread),
                            std::move(open), settings.timeout);
}

}  // namespace nprh::net
