#pragma once
// The open connections of one front end, in the order they were accepted: how many may stay
// open, which one makes room for a new one, the drain, and the wait for the last one to go.
//
// admit() gives every accepted connection a Seat, which the connection holds for its whole
// life. With `limit` connections open, the one accepted earliest among those that have never
// authorized is evicted to make room (by accept time, not by idleness: a peer that trickles
// its request is never idle); when every open connection has authorized, admit() refuses the
// new one, which the caller then closes at once. A connection marks its seat once a request's
// token has matched, and is never evicted after that. The same connection makes room when the
// account of what callers without the token make the daemon hold is full (Seat::make_room).
//
// drain() asks every connection to begin its drain, and so every connection attached later;
// wait_until_idle() returns once no seat and no task is left. The registry calls into a
// connection only on the connection's own executor, and never while it holds its lock.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace nprh::net {

// What the registry asks of a connection.
class ManagedConnection {
 public:
  // Where begin_drain() and evict() run.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
  // Takes no new request, answers what is under way, then closes.
  virtual void begin_drain() = 0;
  // Closes now: another connection needs the room.
  virtual void evict() = 0;

 protected:
  ~ManagedConnection() = default;
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  class Seat {
   public:
    Seat(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id);
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat();

    // A request of this connection presented the token.
    void mark_authorized();
    // The account of what callers without the token make the daemon hold is full: the
    // connection accepted earliest among those that have never authorized is closed, as at the
    // limit (it may be this one).
    void make_room();
    [[nodiscard]] bool authorized() const noexcept {
      return authorized_.load(std::memory_order_relaxed);
    }

   private:
    friend class ConnectionRegistry;
    const std::shared_ptr<ConnectionRegistry> registry_;
    const std::uint64_t id_;
    std::atomic<bool> authorized_{false};
  };

  // At most `limit` (at least 1) connections open at once.
  [[nodiscard]] static std::shared_ptr<ConnectionRegistry> create(std::size_t limit);

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

  // A seat for a connection just accepted, or nullptr when it is refused.
  [[nodiscard]] std::shared_ptr<Seat> admit();
  // Makes the seat's connection reachable for eviction and the drain; one evicted, or admitted
  // after the drain began, is evicted or drained at once.
  void attach(const Seat& seat, std::weak_ptr<ManagedConnection> connection);

  // Work other than connections that the drain waits for (the accept loop).
  void add_task();
  void task_done();

  void drain();
  // Blocks until no seat and no task is left.
  void wait_until_idle();

  // Seats held, evicted ones included until they are gone.
  [[nodiscard]] std::size_t seats() const;

 private:
  struct Entry {
    std::weak_ptr<ManagedConnection> connection;
    bool evicted = false;
  };

  explicit ConnectionRegistry(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  using Connections = std::vector<std::shared_ptr<ManagedConnection>>;

  // With mutex_ held and evictable_ not empty: marks the earliest as evicted, into `evicted`.
  void evict_earliest(Connections& evicted);
  void evict_earliest_unauthorized();
  void authorize(std::uint64_t id);
  void leave(std::uint64_t id);
  void notify_if_idle();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // The open connections that have never authorized, earliest accepted first.
  std::set<std::uint64_t> evictable_;
  std::size_t open_ = 0;  // seats not evicted
  std::size_t tasks_ = 0;
  std::uint64_t next_id_ = 0;
  bool draining_ = false;
};

}  // namespace nprh::net
