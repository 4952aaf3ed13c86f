#pragma once
// The daemon's tracing facility: events with fields, and spans whose fields form the chain at
// the start of each line. A span is passed explicitly (coroutines hop threads, so there is no
// thread-local "current span"); it counts as busy from construction to destruction except
// while an Idle guard of it lives, which the owner holds across its suspensions. Closing a span
// logs "close" with time.busy and time.idle.
//
// Line format (colours off):
//   2025-03-01T12:00:00.123456Z  INFO span{a=1}:inner: target: message k=v
// Every line reaches standard output whole, in one write; only INFO and above are written.
// Logging never waits for standard output: while nobody reads it, lines are dropped, and one
// WARN line of this module says how many once the output takes lines again.
// Until setup_tracing has installed the subscriber, events are discarded.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.hpp"

namespace nprh::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

inline constexpr std::string_view kTargetMain = "nimbrel_paas_runner_helper";
inline constexpr std::string_view kTargetService = "nimbrel_paas_runner_helper::service";
inline constexpr std::string_view kTargetProcess = "nimbrel_paas_runner_helper::process";
inline constexpr std::string_view kTargetNet = "nimbrel_paas_runner_helper::net";
// This module's own lines: the notice of lines dropped while nobody read the output.
inline constexpr std::string_view kTargetLog = "nimbrel_paas_runner_helper::log";

// Appends a field's value where the field is shown. It refers to a callable that must outlive
// it, as the temporaries of one logging call do: a field list is consumed by the call it is
// passed to and never kept.
class ValueWriter {
 public:
  template <std::invocable<std::string&> Write>
  ValueWriter(const Write& write) noexcept
      : write_(&write),
        call_([](const void* w, std::string& out) { (*static_cast<const Write*>(w))(out); }) {}

  void operator()(std::string& out) const { call_(write_, out); }

 private:
  const void* write_;
  void (*call_)(const void*, std::string&);
};

// One field: its name and its value, either already in textual form or, for long renderings
// (a service's state, a request's metadata), written straight into the line or the span's
// chain by a ValueWriter, so that the rendering never needs a string of its own.
struct Field {
  Field(std::string_view field_name, std::string text) noexcept
      : name(field_name), value(std::move(text)) {}
  Field(std::string_view field_name, ValueWriter write) noexcept
      : name(field_name), writer(write) {}

  void append_value(std::string& out) const {
    if (writer) {
      (*writer)(out);
    } else {
      out += value;
    }
  }
  // What the value is likely to take: its size, or a guess for one still to be written.
  [[nodiscard]] std::size_t expected_size() const noexcept {
    return writer ? kExpectedWrittenBytes : value.size();
  }

  static constexpr std::size_t kExpectedWrittenBytes = 256;

  std::string_view name;
  std::string value;
  std::optional<ValueWriter> writer;
};

// Installs the process-wide subscriber: INFO and above to standard output, colours unless
// NO_COLOR is set to a non-empty value. Installing twice is an error.
[[nodiscard]] Result<void> setup_tracing();

// Writes out whatever is still buffered, waiting at most a second for an output that does not
// take it. Called before the process exits; also runs on its own at exit() once the
// subscriber is installed (which then does not wait again for an output that took nothing).
void flush();
// The same, giving up after `timeout`; for paths where the writer itself may be what failed.
// True when everything was written.
bool flush_for(std::chrono::milliseconds timeout);

[[nodiscard]] bool enabled(Level level) noexcept;

// An event outside any span.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Holds back the lines this thread logs while it lives and hands them to the output at its end
// in one piece: one append to the shared buffer instead of one per line, for a short path that
// logs several (a query's span: its event and its close). Only for code that runs to the
// guard's end on the thread that made it, without waiting and without handing work to another
// thread, so that no line can depend on one still held back. Nested guards are one guard.
class [[nodiscard]] LineBatch {
 public:
  LineBatch() noexcept;
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
  ~LineBatch();

 private:
  bool outermost_;
};

// A span with a parent shows the parent's chain before its own link; it must close before its
// parent does (spans nest as the scopes that hold them do).
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {}, const Span* parent = nullptr);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  // An event inside this span, with the span's target.
  void event(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;

  // While alive, the span counts as idle: hold one across a co_await. Guards may overlap (two
  // branches of a parallel wait); the span is idle while at least one lives.
  class [[nodiscard]] Idle {
   public:
    explicit Idle(const Span& span) noexcept;
    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;
    ~Idle();

   private:
    const Span& span_;
  };
  Idle idle() const noexcept { return Idle(*this); }

 private:
  friend class Idle;
  Level level_;
  std::string_view target_;
  bool enabled_;
  // "outer{..}:inner{..}:" as it starts every line inside this span, in two pieces: the
  // parent's chain where the parent holds it whole (not copied: a capacity query's fields run
  // to hundreds of bytes), then what this span holds itself.
  std::string_view inherited_chain_;
  std::string chain_;
  std::chrono::steady_clock::time_point created_;
  // Set by the first Idle guard: a span that was never idle (a query's) closes without taking
  // the lock. A guard ends before its span does, on whichever thread, and that order makes the
  // flag and the times it guards visible to the close.
  mutable std::atomic<bool> ever_idle_{false};
  // The owner's coroutine may resume on another thread than the one that suspended it.
  mutable std::mutex idle_mutex_;
  mutable unsigned idle_guards_ = 0;
  mutable std::chrono::steady_clock::time_point idle_since_;
  mutable std::chrono::steady_clock::duration idle_{};
};

// Formatting and installation helpers, exposed for the tests and the benchmark.
namespace detail {
// "1.23ms", "45.6µs", "789ns", "2.00s": three significant digits.
[[nodiscard]] std::string format_duration(std::chrono::nanoseconds d);

// One complete line, newline included. `chain` is as a Span renders it (append_span).
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point when, Level level,
                                      std::string_view chain, std::string_view target,
                                      std::string_view message, std::initializer_list<Field> fields,
                                      bool colours);
// The same, appended to `out`: the allocation-free path used for every event. The chain may
// come in two pieces, shown one after the other.
void format_line_to(std::string& out, std::chrono::system_clock::time_point when, Level level,
                    std::string_view chain, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, bool colours,
                    std::string_view chain_rest = {});

// Appends one span's link of the chain: "name{k=v k2=v2}:" (name in bold with colours).
void append_span(std::string& chain, std::string_view name, std::initializer_list<Field> fields,
                 bool colours);

// Installs the subscriber writing to `fd`; setup_tracing is install(STDOUT_FILENO, ...).
[[nodiscard]] Result<void> install(int fd, bool colours);
}  // namespace detail

}  // namespace nprh::log
