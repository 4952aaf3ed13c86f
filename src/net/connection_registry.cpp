#include "net/connection_registry.hpp"

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "metrics/counts.hpp"

namespace nprh::net {

namespace {

using Connections = std::vector<std::shared_ptr<ManagedConnection>>;

// Outside the registry's lock: the posted calls may hold a connection's last reference, whose
// release leaves the registry.
void post_evict(const Connections& connections) {
  for (const auto& connection : connections)
    boost::asio::post(connection->executor(), [connection] { connection->evict(); });
}

void post_drain(const Connections& connections) {
  for (const auto& connection : connections)
    boost::asio::post(connection->executor(), [connection] { connection->begin_drain(); });
}

}  // namespace

ConnectionRegistry::Seat::Seat(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {
  metrics::count_connections(metrics::ConnectionState::unauthorized, +1);
}

ConnectionRegistry::Seat::~Seat() {
  metrics::count_connections(
      authorized() ? metrics::ConnectionState::authorized : metrics::ConnectionState::unauthorized,
      -1);
  registry_->leave(id_);
}

void ConnectionRegistry::Seat::mark_authorized() {
  if (authorized_.exchange(true, std::memory_order_relaxed)) return;
  metrics::count_connections(metrics::ConnectionState::unauthorized, -1);
  metrics::count_connections(metrics::ConnectionState::authorized, +1);
  registry_->authorize(id_);
}

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create(std::size_t limit) {
  return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry(limit));
}

std::shared_ptr<ConnectionRegistry::Seat> ConnectionRegistry::admit() {
  Connections evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limit_) {
      if (evictable_.empty()) {
        metrics::count_close(metrics::CloseReason::refused_at_limit);
        return nullptr;
      }
      evict_earliest(evicted);
      metrics::count_close(metrics::CloseReason::evicted);
    }
    id = next_id_++;
    entries_.emplace(id, Entry{});
    evictable_.insert(evictable_.end(), id);
    ++open_;
  }
  post_evict(evicted);
  return std::make_shared<Seat>(shared_from_this(), id);
}

void ConnectionRegistry::Seat::make_room() {
  registry_->evict_earliest_unauthorized();
}

void ConnectionRegistry::evict_earliest(Connections& evicted) {
  const auto victim = entries_.find(*evictable_.begin());
  evictable_.erase(evictable_.begin());
  victim->second.evicted = true;
  --open_;
  // Not yet attached: attach() evicts it.
  if (auto connection = victim->second.connection.lock()) evicted.push_back(std::move(connection));
}

void ConnectionRegistry::evict_earliest_unauthorized() {
  Connections evicted;
  {
    std::lock_guard lock(mutex_);
    if (evictable_.empty()) return;
    evict_earliest(evicted);
    metrics::count_close(metrics::CloseReason::account_full);
  }
  post_evict(evicted);
}

void ConnectionRegistry::attach(const Seat& seat, std::weak_ptr<ManagedConnection> connection) {
  Connections to_evict;
  Connections to_drain;
  {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(seat.id_);
    if (entry == entries_.end()) return;
    entry->second.connection = connection;
    // Eviction wins over the drain: a connection that lost its place closes at once even while
    // draining.
    if (entry->second.evicted) {
      if (auto strong = connection.lock()) to_evict.push_back(std::move(strong));
    } else if (draining_) {
      if (auto strong = connection.lock()) to_drain.push_back(std::move(strong));
    }
  }
  post_evict(to_evict);
  post_drain(to_drain);
}

void ConnectionRegistry::add_task() {
  std::lock_guard lock(mutex_);
  // Count the work before it starts, as serve_connections does; otherwise wait_until_idle() could
  // find the registry still empty and return at once.
  ++tasks_;
}

void ConnectionRegistry::task_done() {
  std::lock_guard lock(mutex_);
  --tasks_;
  notify_if_idle();
}

void ConnectionRegistry::drain() {
  Connections to_drain;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the scan: a connection attached earlier is found below, one
    // attached later sees the flag in attach().
    draining_ = true;
    to_drain.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) {
      if (entry.evicted) continue;
      if (auto connection = entry.connection.lock()) to_drain.push_back(std::move(connection));
    }
  }
  post_drain(to_drain);
}

void ConnectionRegistry::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return entries_.empty() && tasks_ == 0; });
}

std::size_t ConnectionRegistry::seats() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionRegistry::authorize(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Does nothing for an id already evicted, so authorizing too late does not bring the seat back.
  evictable_.erase(id);
}

void ConnectionRegistry::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(id);
  if (entry == entries_.end()) return;
  // Eviction has already given this place up; counting it down twice would admit connections
  // beyond the limit.
  if (!entry->second.evicted) --open_;
  evictable_.erase(id);
  entries_.erase(entry);
  notify_if_idle();
}

void ConnectionRegistry::notify_if_idle() {
  // Callers hold mutex_, so the change cannot slip in between a waiter's check and its sleep.
  if (entries_.empty() && tasks_ == 0) idle_.notify_all();
}

}  // namespace nprh::net
