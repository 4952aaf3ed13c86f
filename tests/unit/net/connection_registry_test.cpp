#include "net/connection_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "metrics/counts.hpp"
#include "net/connection_limit.hpp"

namespace nprh::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts what the registry asked of it; runs the calls on the test's own io_context, which the
// test polls, so that every call has run when the test looks.
class FakeConnection final : public ManagedConnection {
 public:
  explicit FakeConnection(asio::io_context& io) : io_(io) {}
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  void begin_drain() override { ++drains; }
  void evict() override { ++evictions; }

  int drains = 0;
  int evictions = 0;

 private:
  asio::io_context& io_;
};

struct Open {
  std::shared_ptr<ConnectionRegistry::Seat> seat;
  std::shared_ptr<FakeConnection> connection;
};

class ConnectionRegistryTest : public ::testing::Test {
 protected:
  // Admits a connection and attaches it; nullopt when it is refused.
  std::optional<Open> admit(ConnectionRegistry& registry) {
    auto seat = registry.admit();
    if (!seat) return std::nullopt;
    auto connection = std::make_shared<FakeConnection>(io_);
    registry.attach(*seat, connection);
    return Open{std::move(seat), std::move(connection)};
  }

  // Running out of work leaves an io_context stopped, and poll() on a stopped context returns
  // without running anything; restart() lets a test call this more than once.
  void run_posted() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
};

TEST_F(ConnectionRegistryTest, AtTheLimitTheEarliestNeverAuthorizedGivesWay) {
  const struct {
    const char* name;
    std::vector<bool> authorized;        // of the open connections, in accept order
    std::optional<std::size_t> evicted;  // nullopt: the new connection is refused
  } cases[] = {
      {"none authorized: the earliest", {false, false, false}, 0},
      {"the earliest authorized: the next", {true, false, false}, 1},
      {"only the latest never authorized", {true, true, false}, 2},
      {"authorized in between", {false, true, false}, 0},
      {"every one authorized: the new one is refused", {true, true, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit equals the number of connections opened first, so they fill it and the newcomer is
    // the one that goes past it.
    auto registry = ConnectionRegistry::create(c.authorized.size());
    std::vector<Open> open;
    for (const bool authorized : c.authorized) {
      open.push_back(*admit(*registry));
      if (authorized) open.back().seat->mark_authorized();
    }
    auto newcomer = admit(*registry);
    run_posted();
    EXPECT_EQ(newcomer.has_value(), c.evicted.has_value());
    // An empty optional equals no index, so a refused newcomer means zero evictions everywhere;
    // with `evicted` 1 the expected counts are 0, 1, 0.
    for (std::size_t i = 0; i < open.size(); ++i)
      EXPECT_EQ(open[i].connection->evictions, c.evicted == i ? 1 : 0) << "connection " << i;
    if (newcomer) {
      EXPECT_EQ(newcomer->connection->evictions, 0);
    }
  }
}

// Making room when the account of callers without the token is full closes the earliest
// connection that has never authorized, below the limit as at it, and frees its place.
TEST_F(ConnectionRegistryTest, MakingRoomClosesTheEarliestNeverAuthorized) {
  auto registry = ConnectionRegistry::create(3);
  auto authorized = admit(*registry);
  authorized->seat->mark_authorized();
  auto earliest = admit(*registry);
  auto later = admit(*registry);
  later->seat->make_room();
  run_posted();
  EXPECT_EQ(authorized->connection->evictions, 0);
  EXPECT_EQ(earliest->connection->evictions, 1);
  EXPECT_EQ(later->connection->evictions, 0);
  // Its place is free: a newcomer evicts nobody.
  auto newcomer = admit(*registry);
  run_posted();
  EXPECT_EQ(later->connection->evictions, 0);
  // With every other one authorized, the one asking goes itself.
  newcomer->seat->mark_authorized();
  later->seat->make_room();
  run_posted();
  EXPECT_EQ(later->connection->evictions, 1);
  EXPECT_EQ(newcomer->connection->evictions, 0);
}

TEST_F(ConnectionRegistryTest, AnEvictedConnectionMakesRoomOnlyOnce) {
  auto registry = ConnectionRegistry::create(2);
  auto first = admit(*registry);
  auto second = admit(*registry);
  auto third = admit(*registry);  // evicts the first, which is still closing
  run_posted();
  ASSERT_EQ(first->connection->evictions, 1);
  // The evicted connection still holds its seat: three seats under a limit of two.
  EXPECT_EQ(registry->seats(), 3u);

  // The first one's close frees no further room: the next newcomer evicts the second.
  first.reset();
  // Two seats that are not being evicted remain, the second and the third, which is already the
  // limit.
  auto fourth = admit(*registry);
  run_posted();
  EXPECT_EQ(second->connection->evictions, 1);
  EXPECT_EQ(third->connection->evictions, 0);
  EXPECT_EQ(fourth->connection->evictions, 0);

  // A connection that leaves frees its room for the next newcomer.
  second.reset();
  third.reset();
  auto fifth = admit(*registry);
  run_posted();
  EXPECT_EQ(fourth->connection->evictions, 0);
  EXPECT_EQ(fifth->connection->evictions, 0);
}

TEST_F(ConnectionRegistryTest, ASeatEvictedBeforeItsConnectionIsAttachedEvictsItOnAttach) {
  auto registry = ConnectionRegistry::create(1);
  auto early = registry->admit();
  // Takes the only place while `early` has a seat but no connection to call evict() on; the
  // registry has to remember the eviction until attach().
  auto late = admit(*registry);
  auto connection = std::make_shared<FakeConnection>(io_);
  registry->attach(*early, connection);
  run_posted();
  EXPECT_EQ(connection->evictions, 1);
  EXPECT_EQ(late->connection->evictions, 0);
}

TEST_F(ConnectionRegistryTest, TheDrainReachesEveryOpenConnectionAndEveryLaterOne) {
  auto registry = ConnectionRegistry::create(2);
  auto evicted = admit(*registry);
  auto authorized = admit(*registry);
  authorized->seat->mark_authorized();
  auto plain = admit(*registry);  // evicts the first
  registry->drain();
  auto after = admit(*registry);  // the limit still holds during the drain: evicts `plain`
  run_posted();
  // Its Open is still held here, yet a connection evicted before the drain is not asked to drain
  // as well.
  EXPECT_EQ(evicted->connection->drains, 0);
  EXPECT_EQ(authorized->connection->drains, 1);
  EXPECT_EQ(plain->connection->drains, 1);
  EXPECT_EQ(after->connection->drains, 1);
  EXPECT_EQ(plain->connection->evictions, 1);
}

TEST_F(ConnectionRegistryTest, IdleOnceTheLastSeatAndTaskAreGone) {
  auto registry = ConnectionRegistry::create(4);
  registry->add_task();
  auto open = admit(*registry);
  // Destroyed before `open` and `registry`, and the future of an async launch waits for its
  // thread, so the references captured here stay valid.
  auto idle = std::async(std::launch::async, [&] { registry->wait_until_idle(); });
  EXPECT_EQ(idle.wait_for(0ms), std::future_status::timeout);
  registry->task_done();
  EXPECT_EQ(idle.wait_for(0ms), std::future_status::timeout);
  open.reset();
  EXPECT_EQ(idle.wait_for(10s), std::future_status::ready);
}

// The connections gauge reads the open seats by whether they authorized, and the closes count
// each eviction and refusal once.
TEST_F(ConnectionRegistryTest, MetricsFollowTheSeatsEvictionsAndRefusals) {
  metrics::enable();
  const auto base = metrics::snapshot();
  auto delta = [&] {
    const auto now = metrics::snapshot();
    using metrics::CloseReason;
    using metrics::ConnectionState;
    auto at = [](auto& array, auto index) { return array[static_cast<std::size_t>(index)]; };
    return std::vector<std::int64_t>{
        at(now.connections, ConnectionState::authorized) -
            at(base.connections, ConnectionState::authorized),
        at(now.connections, ConnectionState::unauthorized) -
            at(base.connections, ConnectionState::unauthorized),
        static_cast<std::int64_t>(at(now.closes, CloseReason::evicted) -
                                  at(base.closes, CloseReason::evicted)),
        static_cast<std::int64_t>(at(now.closes, CloseReason::refused_at_limit) -
                                  at(base.closes, CloseReason::refused_at_limit)),
    };
  };
  using Figures = std::vector<std::int64_t>;  // authorized, unauthorized, evicted, refused
  auto registry = ConnectionRegistry::create(2);
  auto first = admit(*registry);
  auto second = admit(*registry);
  EXPECT_EQ(delta(), (Figures{0, 2, 0, 0}));
  second->seat->mark_authorized();
  second->seat->mark_authorized();
  EXPECT_EQ(delta(), (Figures{1, 1, 0, 0})) << "authorized once";
  auto third = admit(*registry);  // evicts the first; its seat stays until it is gone
  EXPECT_EQ(delta(), (Figures{1, 2, 1, 0}));
  first.reset();
  third->seat->mark_authorized();
  EXPECT_FALSE(admit(*registry)) << "both open ones authorized";
  EXPECT_EQ(delta(), (Figures{2, 0, 1, 1}));
  second.reset();
  third.reset();
  EXPECT_EQ(delta(), (Figures{0, 0, 1, 1}));
}

// Half the descriptors bound the limit (1,024 give 512, 128 give 64), as does the memory divided
// by the cost of one connection. The result does not fall below one: a single descriptor, or a
// cost of twice the memory, still yields 1.
TEST(ConnectionLimitBounds, TheLeastOfTheCapTheDescriptorsAndTheMemory) {
  const struct {
    std::uint64_t descriptors;
    std::size_t cost;
    std::size_t limit;
  } cases[] = {
      {524'288, kRestConnectionCost, kMaxConnections},
      {1'024, kRestConnectionCost, 512},
      {1'024, kGrpcConnectionCost, 512},
      {128, kGrpcConnectionCost, 64},
      {1, kRestConnectionCost, 1},
      {524'288, kConnectionMemory / 100, 100},
      {1u << 20, kConnectionMemory * 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_limit(c.descriptors, c.cost), c.limit)
        << c.descriptors << " descriptors, " << c.cost << " bytes each";
  }
}

}  // namespace
}  // namespace nprh::net
