#include "service/caller_budget.hpp"

#include <utility>

#include "metrics/counts.hpp"

namespace nprh {

CallerBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(other.bytes_),
      wrong_token_(other.wrong_token_) {}

CallerBudget::Hold& CallerBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
    wrong_token_ = other.wrong_token_;
  }
  return *this;
}

CallerBudget::Hold::~Hold() {
  release();
}

void CallerBudget::Hold::merge(Hold&& other) noexcept {
  if (other.budget_ == nullptr) return;
  if (budget_ == nullptr) {
    *this = std::move(other);
    return;
  }
  bytes_ += other.bytes_;
  other.budget_ = nullptr;
}

void CallerBudget::Hold::release() noexcept {
  // Clearing the pointer first means the bytes go back once; an empty or moved-from Hold returns
  // nothing.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(bytes_, wrong_token_);
}

CallerBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      waiter_(other.waiter_),
      granted_(std::exchange(other.granted_, std::nullopt)) {}

CallerBudget::Ticket& CallerBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    leave();
    budget_ = std::exchange(other.budget_, nullptr);
    waiter_ = other.waiter_;
    granted_ = std::exchange(other.granted_, std::nullopt);
  }
  return *this;
}

CallerBudget::Ticket::~Ticket() {
  leave();
}

void CallerBudget::Ticket::leave() noexcept {
  granted_.reset();
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->leave(waiter_, false);
}

std::optional<CallerBudget::Hold> CallerBudget::Ticket::take() {
  if (granted_) return std::exchange(granted_, std::nullopt);
  if (budget_ == nullptr) return std::nullopt;
  {
    std::lock_guard lock(budget_->mutex_);
    if (!waiter_->granted) return std::nullopt;
  }
  const std::size_t bytes = waiter_->bytes;
  CallerBudget* budget = std::exchange(budget_, nullptr);
  budget->leave(waiter_, true);
  return Hold(budget, bytes, false);
}

CallerBudget::CallerBudget(std::size_t wrong_token_bytes, std::size_t all_callers_bytes)
    : wrong_token_limit_(wrong_token_bytes), all_limit_(all_callers_bytes) {}

bool CallerBudget::fits(std::size_t bytes, bool token_matches) const noexcept {
  // What callers with the token hold anyway may take the figure past the bound.
  if (all_held_ >= all_limit_ || bytes > all_limit_ - all_held_) return false;
  return token_matches || bytes <= wrong_token_limit_ - wrong_token_held_;
}

void CallerBudget::add(std::size_t bytes, bool wrong_token) noexcept {
  all_held_ += bytes;
  if (wrong_token) wrong_token_held_ += bytes;
}

void CallerBudget::subtract(std::size_t bytes, bool wrong_token) noexcept {
  all_held_ -= bytes;
  if (wrong_token) wrong_token_held_ -= bytes;
}

std::list<std::function<void()>> CallerBudget::grant() noexcept {
  std::list<std::function<void()>> woken;
  for (Waiter& waiter : queue_) {
    if (waiter.granted) continue;
    // Strictly in order: the first that does not fit holds back those behind it.
    if (!fits(waiter.bytes, true)) break;
    add(waiter.bytes, false);
    waiter.granted = true;
    --not_granted_;
    woken.splice(woken.end(), waiter.wake);
  }
  return woken;
}

std::optional<CallerBudget::Hold> CallerBudget::try_hold(std::size_t bytes, bool token_matches) {
  if (bytes == 0) return Hold();  // always fits, and holds nothing
  std::lock_guard lock(mutex_);
  if (not_granted_ != 0 || !fits(bytes, token_matches)) {
    const bool small_budget_full = !token_matches && bytes > wrong_token_limit_ - wrong_token_held_;
    metrics::count_budget_refusal(small_budget_full ? metrics::Budget::without_token
                                                    : metrics::Budget::all);
    return std::nullopt;
  }
  add(bytes, !token_matches);
  return Hold(this, bytes, !token_matches);
}

CallerBudget::Hold CallerBudget::hold_anyway(std::size_t bytes) {
  if (bytes == 0) return Hold();
  std::lock_guard lock(mutex_);
  add(bytes, false);
  return Hold(this, bytes, false);
}

bool CallerBudget::hold_header(Hold& held, std::size_t bytes, bool authorized) {
  if (bytes <= held.bytes()) return true;
  const std::size_t more = bytes - held.bytes();
  if (authorized) {
    held.merge(hold_anyway(more));
    return true;
  }
  auto hold = try_hold(more, false);
  if (!hold) return false;
  held.merge(std::move(*hold));
  return true;
}

CallerBudget::Ticket CallerBudget::wait_for(std::size_t bytes, std::function<void()> wake) {
  if (bytes == 0) return Ticket(Hold());
  std::list<std::function<void()>> wake_list;
  wake_list.push_back(std::move(wake));  // allocated before the lock, as the queue's node
  std::list<Waiter> node;
  node.push_back(Waiter{bytes, std::move(wake_list)});
  std::lock_guard lock(mutex_);
  if (not_granted_ == 0 && fits(bytes, true)) {
    add(bytes, false);
    return Ticket(Hold(this, bytes, false));
  }
  const auto waiter = node.begin();
  queue_.splice(queue_.end(), node);
  ++not_granted_;
  return Ticket(this, waiter);
}

bool CallerBudget::exhausted() const {
  const std::lock_guard lock(mutex_);
  return all_held_ >= all_limit_;
}

void CallerBudget::release(std::size_t bytes, bool wrong_token) noexcept {
  std::list<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    subtract(bytes, wrong_token);
    woken = grant();
  }
  for (auto& wake : woken) wake();
}

void CallerBudget::leave(std::list<Waiter>::iterator waiter, bool hold_taken) noexcept {
  std::list<std::function<void()>> woken;
  std::list<Waiter> gone;  // destroyed once the lock is given back
  {
    std::lock_guard lock(mutex_);
    if (!waiter->granted) {
      --not_granted_;
    } else if (!hold_taken) {
      subtract(waiter->bytes, false);
    }
    gone.splice(gone.end(), queue_, waiter);
    // The one that left may have held back those behind it, or given back its room.
    if (!hold_taken) woken = grant();
  }
  for (auto& wake : woken) wake();
}

}  // namespace nprh
