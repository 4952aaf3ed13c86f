#include "log/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "log/sink.hpp"

namespace nprh::log {
namespace {

// How long an exit waits for an output that does not take its last lines.
constexpr std::chrono::seconds kExitWait{1};

struct Subscriber {
  Subscriber(int fd, bool with_colours)
      : sink(fd,
             [with_colours](std::uint64_t dropped) {
               return detail::format_line(
                   std::chrono::system_clock::now(), Level::warn, {}, kTargetLog,
                   fmt::format("{} log lines dropped: standard output was not read", dropped), {},
                   with_colours);
             }),
        colours(with_colours) {}
  detail::Sink sink;
  const bool colours;
};

// Installed once and never destroyed: threads may still log while the process exits.
std::atomic<Subscriber*> g_subscriber{nullptr};

constexpr Level kMaxVerbosity = Level::info;

// The lines a LineBatch of this thread holds back; none while no batch lives.
struct Batch {
  bool open = false;
  std::string lines;
};
thread_local Batch t_batch;

// One thread's lines must not pin a burst's size for the rest of the run.
constexpr std::size_t kKeptBufferBytes = 64u << 10;

void emit(Level level, std::string_view chain, std::string_view chain_rest, std::string_view target,
          std::string_view message, std::initializer_list<Field> fields) {
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr || level < kMaxVerbosity) return;
  thread_local std::string line;
  line.clear();
  // Held back by a batch, or handed to the output at once.
  std::string& out = t_batch.open ? t_batch.lines : line;
  detail::format_line_to(out, std::chrono::system_clock::now(), level, chain, target, message,
                         fields, subscriber->colours, chain_rest);
  if (t_batch.open) return;
  subscriber->sink.append(line);
  if (line.capacity() > kKeptBufferBytes) line = std::string();
}

}  // namespace

namespace detail {

Result<void> install(int fd, bool colours) {
  static std::mutex installing;
  std::lock_guard lock(installing);
  if (g_subscriber.load(std::memory_order_acquire) != nullptr) {
    return Status{StatusCode::failed_precondition,
                  "a process-wide subscriber is already installed"};
  }
  try {
    g_subscriber.store(new Subscriber(fd, colours), std::memory_order_release);
  } catch (const std::system_error& e) {
    return Status{StatusCode::internal, e.what()};
  }
  // A path that ends with exit() after start-up still gets its lines out.
  std::atexit([] { flush(); });
  return {};
}

}  // namespace detail

Result<void> setup_tracing() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || *no_color == '\0';
  return detail::install(STDOUT_FILENO, colours);
}

void flush() {
  (void)flush_for(kExitWait);
}

bool flush_for(std::chrono::milliseconds timeout) {
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  return subscriber == nullptr || subscriber->sink.flush_for(timeout);
}

bool enabled(Level level) noexcept {
  return level >= kMaxVerbosity && g_subscriber.load(std::memory_order_acquire) != nullptr;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  emit(level, {}, {}, target, message, fields);
}

LineBatch::LineBatch() noexcept : outermost_(!t_batch.open) {
  t_batch.open = true;
}

LineBatch::~LineBatch() {
  if (!outermost_) return;
  t_batch.open = false;
  if (t_batch.lines.empty()) return;
  // Lines are only held back once a subscriber is installed, and it is never removed.
  g_subscriber.load(std::memory_order_acquire)->sink.append(t_batch.lines);
  t_batch.lines.clear();
  if (t_batch.lines.capacity() > kKeptBufferBytes) t_batch.lines = std::string();
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields, const Span* parent)
    : level_(level),
      target_(target),
      enabled_(enabled(level)),
      created_(std::chrono::steady_clock::now()) {
  if (!enabled_) return;
  if (parent != nullptr) {
    if (parent->inherited_chain_.empty()) {
      inherited_chain_ = parent->chain_;
    } else {
      // A third level: the parent's chain is in two pieces, and only one is shown by reference.
      chain_.reserve(parent->inherited_chain_.size() + parent->chain_.size() + name.size() + 16);
      chain_ += parent->inherited_chain_;
      chain_ += parent->chain_;
    }
  }
  detail::append_span(chain_, name, fields, g_subscriber.load(std::memory_order_acquire)->colours);
}

Span::~Span() {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration idle{};
  if (ever_idle_.load(std::memory_order_acquire)) {
    std::lock_guard lock(idle_mutex_);
    idle = idle_ + (idle_guards_ > 0 ? now - idle_since_ : std::chrono::steady_clock::duration{});
  }
  const auto busy = (now - created_) - idle;
  emit(
      level_, inherited_chain_, chain_, target_, "close",
      {{"time.busy", detail::format_duration(busy)}, {"time.idle", detail::format_duration(idle)}});
}

void Span::event(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (!enabled_) return;
  emit(level, inherited_chain_, chain_, target_, message, fields);
}

Span::Idle::Idle(const Span& span) noexcept : span_(span) {
  if (!span_.enabled_) return;
  span_.ever_idle_.store(true, std::memory_order_release);
  std::lock_guard lock(span_.idle_mutex_);
  if (span_.idle_guards_++ == 0) span_.idle_since_ = std::chrono::steady_clock::now();
}

Span::Idle::~Idle() {
  if (!span_.enabled_) return;
  std::lock_guard lock(span_.idle_mutex_);
  if (--span_.idle_guards_ == 0)
    span_.idle_ += std::chrono::steady_clock::now() - span_.idle_since_;
}

}  // namespace nprh::log
