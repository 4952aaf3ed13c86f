// The log line format. Each thread caches the formatted date and second, so a line costs one
// pass of appends into a reused buffer.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>

#include "log.hpp"

namespace nprh::log::detail {
namespace {

// Clears every attribute at once, so each coloured piece ends with it and no colour leaks into the
// text that follows.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

// Each text is five characters wide, the shorter names padded on the left, so that what follows
// the level lines up from line to line.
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
  return "  ???";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";  // purple
    case Level::debug:
      return "\x1b[34m";  // blue
    case Level::info:
      return "\x1b[32m";  // green
    case Level::warn:
      return "\x1b[33m";  // yellow
    case Level::error:
      return "\x1b[31m";  // red
  }
  return "";
}

// "2025-03-01T12:00:00." for the second of `when`, formatted once per second and thread.
std::string_view date_and_second(std::int64_t seconds) {
  struct Cache {
    // No clock time reaches this value, so the first call on a thread formats rather than
    // returning the empty text.
    std::int64_t seconds = INT64_MIN;
    std::array<char, 32> text{};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  if (cache.seconds != seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const auto end = fmt::format_to_n(cache.text.data(), cache.text.size(),
                                      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900,
                                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // format_to_n reports the length the full text would have had, even when it was cut to fit, so
    // the minimum keeps the returned view inside the array.
    cache.size = std::min(end.size, cache.text.size());
    cache.seconds = seconds;
  }
  // The view points into this thread's cache and holds until the thread asks for another second;
  // format_line_to copies it at once.
  return {cache.text.data(), cache.size};
}

// Fills six digits from the right, so 1234 becomes "001234". `micros` must be below 1000000, or
// its leading digits are lost.
void append_micros(std::string& out, unsigned micros) {
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(digits, sizeof digits);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  static constexpr std::array<std::string_view, 4> kUnits{"ns", "µs", "ms", "s"};
  // A negative duration is shown as zero.
  double value = static_cast<double>(std::max<std::int64_t>(d.count(), 0));
  std::size_t unit = 0;
  // Seconds are the last unit, so longer times just grow: 5000 seconds gives "5000s".
  while (unit + 1 < kUnits.size() && value >= 1000.0) {
    value /= 1000.0;
    ++unit;
  }
  // Three significant digits; a value that rounds up to 1000 moves to the next unit.
  int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
  const double scale = std::pow(10.0, decimals);
  // 999700 ns arrives here as 999.7 with no decimals and would print as "1000µs"; dividing once
  // more gives 0.9997, printed as "1.00ms".
  if (std::round(value * scale) / scale >= 1000.0 && unit + 1 < kUnits.size()) {
    value /= 1000.0;
    ++unit;
    decimals = 2;
  }
  return fmt::format("{:.{}f}{}", value, decimals, kUnits[unit]);
}

// Only appends, so calling it on a copy of the parent's chain yields the nested chain. Without
// fields the braces are left out.
void append_span(std::string& chain, std::string_view name, std::initializer_list<Field> fields,
                 bool colours) {
  if (colours) {
    chain += kBold;
    chain += name;
    chain += kReset;
  } else {
    chain += name;
  }
  if (fields.size() != 0) {
    chain += '{';
    bool first = true;
    for (const auto& field : fields) {
      if (!first) chain += ' ';
      first = false;
      chain += field.name;
      chain += '=';
      chain += field.value;
    }
    chain += '}';
  }
  chain += ':';
}

// Appends to `out` without clearing it, so a caller can reuse one buffer or gather several lines
// in it.
void format_line_to(std::string& out, std::chrono::system_clock::time_point when, Level level,
                    std::string_view chain, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, bool colours) {
  const auto micros_since_epoch =
      std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Integer division rounds towards zero, so times before 1970 are shifted first to round down. At
  // -1 microsecond this gives second -1 and 999999 micros; plain division would give second 0 and
  // a negative remainder, which the unsigned cast below would turn into a huge number.
  const auto seconds = micros_since_epoch >= 0 ? micros_since_epoch / 1000000
                                               : (micros_since_epoch - 999999) / 1000000;
  const auto micros = static_cast<unsigned>(micros_since_epoch - seconds * 1000000);

  if (colours) out += kDim;
  out += date_and_second(seconds);
  append_micros(out, micros);
  out += 'Z';
  if (colours) out += kReset;
  out += ' ';
  if (colours) {
    out += level_colour(level);
    out += level_text(level);
    out += kReset;
  } else {
    out += level_text(level);
  }
  out += ' ';
  // The separating space belongs to the chain, so an event outside any span has no double space.
  if (!chain.empty()) {
    out += chain;
    out += ' ';
  }
  if (colours) out += kDim;
  out += target;
  out += ':';
  if (colours) out += kReset;
  out += ' ';
  out += message;
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    out += field.value;
  }
  // The sink counts dropped lines and splits its writes at newlines, so every line must end with
  // one.
  out += '\n';
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view chain, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colours) {
  std::string line;
  format_line_to(line, when, level, chain, target, message, fields, colours);
  return line;
}

}  // namespace nprh::log::detail
