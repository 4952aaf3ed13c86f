// Placeholder subscriber: formats lines plainly and writes each with one write(2).
#include "log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

namespace nprh::log {
namespace {

// Every name is padded to five characters so that the text after it lines up.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "";
}

// A write may take only part of the line, so the loop resumes after the bytes accepted. On an
// error or a zero return the remainder is dropped, and the caller is not told.
void write_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace detail {

// Picks the unit by size and prints up to three significant digits: 1234567 ns is at least 1e6 and
// below 1e9, so it becomes 1.23ms. Below a microsecond the integer count is printed as it is.
std::string format_duration(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3}ms", ns / 1e6);
  return fmt::format("{:.3}s", ns / 1e9);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view chain, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool) {
  // Cast so that the seconds are printed with microseconds rather than the clock's own resolution.
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(when);
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}{}{}: {}", micros, level_text(level),
                                 chain, chain.empty() ? "" : " ", target, message);
  // Values are appended as they are, without quoting or escaping.
  for (const auto& f : fields) fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
  line.push_back('\n');
  return line;
}

}  // namespace detail

std::string setup_tracing() {
  return {};
}
void flush() {}
bool enabled(Level level) noexcept {
  return level >= Level::info;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // Checked before formatting, so a disabled event costs no clock read or allocation.
  if (!enabled(level)) return;
  write_line(detail::format_line(std::chrono::system_clock::now(), level, {}, target, message,
                                 fields, false));
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields, const Span* parent)
    : level_(level),
      target_(target),
      enabled_(enabled(level)),
      created_(std::chrono::steady_clock::now()) {
  // The parent's chain is copied and no pointer to it is kept. A parent "a:" and a child b with
  // fields x=1 and y=2 give "a:b{x=1 y=2}:".
  if (parent != nullptr) chain_ = parent->chain_;
  // Built even when the span itself is disabled, because event() filters on the event's own level
  // and may still print this chain.
  chain_ += name;
  if (fields.size() != 0) {
    chain_ += '{';
    bool first = true;
    for (const auto& f : fields) {
      if (!first) chain_ += ' ';
      first = false;
      fmt::format_to(std::back_inserter(chain_), "{}={}", f.name, f.value);
    }
    chain_ += '}';
  }
  chain_ += ':';
}

Span::~Span() {
  if (!enabled_) return;
  // The steady clock keeps the duration unaffected by changes to the wall time. Of a 10 ms life
  // with 4 ms idle, 6 ms are reported as busy.
  auto total = std::chrono::steady_clock::now() - created_;
  event(level_, "close",
        {{"time.busy", detail::format_duration(total - idle_)},
         {"time.idle", detail::format_duration(idle_)}});
}

void Span::event(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  // The event's level decides, not the span's: an info event inside a debug span is written,
  // though that span prints no close line.
  if (!log::enabled(level)) return;
  write_line(detail::format_line(std::chrono::system_clock::now(), level, chain_, target_, message,
                                 fields, false));
}

// Marks the start of a wait; the destructor adds its length to the span's total, so successive
// waits of 2 ms and 3 ms leave 5 ms for the close line.
Span::Idle::Idle(const Span& span) noexcept : span_(span) {
  span_.idle_since_ = std::chrono::steady_clock::now();
}
Span::Idle::~Idle() {
  span_.idle_ += std::chrono::steady_clock::now() - span_.idle_since_;
}

}  // namespace nprh::log
