#pragma once
// What callers may make the daemon hold in requests while they arrive (their messages, and the
// headers of requests not yet answered): callers whose token does not match share a small
// budget, and all callers together one larger bound. A
// front end holds a message's announced size before it keeps any of it. A caller whose token
// does not match and whose hold fails is refused at once; a caller with the token gets a
// ticket and waits its turn (back-pressure: its bytes stay in the peer's send window).
//
// Waiters get room in the order they asked: while one waits, no later hold is granted before
// it, however small, so that a large message is not starved by a stream of small ones. A
// waiter's bytes are reserved for it by the release that makes the room, before its owner
// even runs. An empty message holds nothing: it never waits and is never refused. The budget
// counts as exhausted only by the bytes held. Thread-safe; an empty message takes no lock, as
// most calls carry one.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace nprh {

class CallerBudget {
  struct Waiter;

 public:
  static constexpr std::size_t kWrongTokenBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kAllCallersBytes = 128 * 1024 * 1024;

  // Bytes held for one message; released when it is destroyed. Must not outlive its budget.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    // Takes over what `other` holds, from the same budget for the same kind of caller (or
    // nothing).
    void merge(Hold&& other) noexcept;
    [[nodiscard]] std::size_t bytes() const noexcept { return budget_ != nullptr ? bytes_ : 0; }

   private:
    friend class CallerBudget;
    Hold(CallerBudget* budget, std::size_t bytes, bool wrong_token)
        : budget_(budget), bytes_(bytes), wrong_token_(wrong_token) {}
    void release() noexcept;

    CallerBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    bool wrong_token_ = false;
  };

  // A place in the queue for room. Dropping it leaves the queue, and gives back the bytes
  // reserved for it if it was granted and not taken. Must not outlive its budget.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // The hold, once its bytes are reserved (the ticket is then spent); nullopt while it
    // waits, and for a spent ticket.
    [[nodiscard]] std::optional<Hold> take();

   private:
    friend class CallerBudget;
    explicit Ticket(Hold granted) : granted_(std::move(granted)) {}
    Ticket(CallerBudget* budget, std::list<Waiter>::iterator waiter)
        : budget_(budget), waiter_(waiter) {}
    void leave() noexcept;

    CallerBudget* budget_ = nullptr;  // while it is in the queue
    std::list<Waiter>::iterator waiter_;
    std::optional<Hold> granted_;  // granted at once, without queueing
  };

  explicit CallerBudget(std::size_t wrong_token_bytes = kWrongTokenBytes,
                        std::size_t all_callers_bytes = kAllCallersBytes);
  CallerBudget(const CallerBudget&) = delete;
  CallerBudget& operator=(const CallerBudget&) = delete;

  // `bytes` from the bound for all callers and, unless `token_matches`, from the small budget;
  // nothing when either has no room or someone waits for room.
  [[nodiscard]] std::optional<Hold> try_hold(std::size_t bytes, bool token_matches);

  // Bytes a caller with the token makes the daemon hold besides its messages (a request's
  // header): counted in the bound for all callers, never refused, even past the bound.
  [[nodiscard]] Hold hold_anyway(std::size_t bytes);

  // Grows `held` to `bytes` for a request's header still held: anyway on a connection that
  // has `authorized`, from the small budget on one that never has. False when it found no
  // room (`held` is then as it was).
  [[nodiscard]] bool hold_header(Hold& held, std::size_t bytes, bool authorized);

  // For a caller with the token: a ticket already granted when there is room and nobody waits,
  // else one at the end of the queue. `wake` is called once, from whichever thread makes the
  // room, after the bytes were reserved for that ticket; never for a ticket granted at once or
  // dropped before its turn. It may run after the ticket was taken or dropped: it must not
  // reach its owner other than through a weak reference.
  [[nodiscard]] Ticket wait_for(std::size_t bytes, std::function<void()> wake);

  // The bound for all callers is reached. A query for observers, not for every call: it takes
  // the lock, so that holds and releases keep no separate flag.
  [[nodiscard]] bool exhausted() const;

 private:
  struct Waiter {
    std::size_t bytes;
    // One element until granted: moved out by splicing, which cannot fail, so that a release
    // never allocates.
    std::list<std::function<void()>> wake;
    bool granted = false;
  };

  // With mutex_ held.
  [[nodiscard]] bool fits(std::size_t bytes, bool token_matches) const noexcept;
  void add(std::size_t bytes, bool wrong_token) noexcept;
  void subtract(std::size_t bytes, bool wrong_token) noexcept;
  // Reserves room for the waiters at the head of the queue that now fit, in order; returns
  // their wake-ups, to be called once the lock is given back.
  [[nodiscard]] std::list<std::function<void()>> grant() noexcept;

  void release(std::size_t bytes, bool wrong_token) noexcept;
  // A ticket leaves the queue, spent (its hold taken) or dropped.
  void leave(std::list<Waiter>::iterator waiter, bool hold_taken) noexcept;

  const std::size_t wrong_token_limit_;
  const std::size_t all_limit_;
  mutable std::mutex mutex_;
  std::size_t wrong_token_held_ = 0;
  std::size_t all_held_ = 0;
  std::list<Waiter> queue_;      // in the order they asked; granted ones until they are taken
  std::size_t not_granted_ = 0;  // of queue_
};

}  // namespace nprh
