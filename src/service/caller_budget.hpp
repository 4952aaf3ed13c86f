#pragma once
// What callers may make the daemon hold in request messages while they arrive: callers whose
// token does not match share a small budget, and all callers together one larger bound. A
// front end holds a message's announced size before it keeps any of it. A caller whose token
// does not match and whose hold fails is refused at once; a caller with the token waits until
// a release makes room (back-pressure: its bytes stay in the peer's send window). While the
// bound for all callers is reached, new calls are not taken at all. Thread-safe; an empty
// message and the check for new calls take no lock, as every call makes them.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace nprh {

class CallerBudget {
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

   private:
    friend class CallerBudget;
    Hold(CallerBudget* budget, std::size_t bytes, bool wrong_token)
        : budget_(budget), bytes_(bytes), wrong_token_(wrong_token) {}
    void release() noexcept;

    CallerBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    bool wrong_token_ = false;
  };

  explicit CallerBudget(std::size_t wrong_token_bytes = kWrongTokenBytes,
                        std::size_t all_callers_bytes = kAllCallersBytes);

  // `bytes` from the bound for all callers and, unless `token_matches`, from the small budget;
  // nothing when either has no room.
  [[nodiscard]] std::optional<Hold> try_hold(std::size_t bytes, bool token_matches);

  // For a caller with the token: `bytes` from the bound for all callers or, when there is no
  // room, `wake` registered as by notify_on_release in the same step, so that a release that
  // comes between the two is not missed.
  [[nodiscard]] std::optional<Hold> hold_or_notify(std::size_t bytes, std::function<void()> wake);

  // Calls `wake` once, from whichever thread releases, after the next release.
  void notify_on_release(std::function<void()> wake);

  // The bound for all callers is reached: new calls are not taken.
  [[nodiscard]] bool exhausted() const;

 private:
  // With mutex_ held.
  [[nodiscard]] bool fits(std::size_t bytes, bool token_matches) const noexcept;
  void update_exhausted() noexcept;
  void release(std::size_t bytes, bool wrong_token) noexcept;

  const std::size_t wrong_token_limit_;
  const std::size_t all_limit_;
  mutable std::mutex mutex_;
  std::size_t wrong_token_held_ = 0;
  std::size_t all_held_ = 0;
  std::vector<std::function<void()>> waiters_;
  std::atomic<bool> exhausted_ = false;  // what exhausted() says, kept with mutex_ held
};

}  // namespace nprh
