// The log line format. Each thread caches the formatted date and second, so a line costs one
// pass of appends into a reused buffer.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "log/log.hpp"

namespace nprh::log::detail {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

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
    cache.size = std::min(end.size, cache.text.size());
    cache.seconds = seconds;
  }
  return {cache.text.data(), cache.size};
}

// Six digits, zero-padded.
std::array<char, 6> micros_text(unsigned micros) {
  std::array<char, 6> digits{};
  for (int i = 5; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  return digits;
}

// Puts a line's pieces into `out` in two passes, one that measures and one that copies, so that
// the line costs one resize and plain copies rather than a capacity check per piece.
class Measure {
 public:
  void operator()(std::string_view piece) noexcept { size_ += piece.size(); }
  void operator()(char) noexcept { ++size_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_ = 0;
};

class Copy {
 public:
  explicit Copy(char* at) noexcept : at_(at) {}
  void operator()(std::string_view piece) noexcept {
    // An empty view may have no data at all, which memcpy must not be given.
    if (piece.empty()) return;
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }
  void operator()(char c) noexcept { *at_++ = c; }

 private:
  char* at_;
};

template <class Put>
void put_pieces(std::string& out, Put&& put_all) {
  Measure measure;
  put_all(measure);
  const std::size_t start = out.size();
  out.resize(start + measure.size());
  Copy copy(out.data() + start);
  put_all(copy);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Integer arithmetic throughout: this runs twice for every span that closes.
  static constexpr std::array<std::string_view, 4> kUnits{"ns", "µs", "ms", "s"};
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  auto digits_of = [](std::uint64_t v) {
    int n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
  };
  // Round to three significant digits (half up): the value is `kept` * 10^`dropped` ns.
  int dropped = std::max(digits_of(ns) - 3, 0);
  std::uint64_t kept = ns;
  if (dropped > 0) {
    std::uint64_t scale = 1;
    for (int i = 0; i < dropped; ++i) scale *= 10;
    kept = (ns + scale / 2) / scale;
    if (kept == 1000) kept = 100, ++dropped;
  }
  // At most three digits.
  char kept_text[3];
  const int kept_digits = digits_of(kept);
  for (int i = kept_digits - 1; i >= 0; --i, kept /= 10) {
    kept_text[i] = static_cast<char>('0' + kept % 10);
  }
  const int magnitude = kept_digits + dropped;  // digits of the rounded value in ns
  const int unit = std::min((magnitude - 1) / 3, static_cast<int>(kUnits.size()) - 1);
  const int whole_digits = magnitude - 3 * unit;
  const int decimals = std::max(3 - whole_digits, 0);
  // The digit at position i of the rounded value in ns, padded with zeros on the right.
  auto digit = [&](int i) { return i < kept_digits ? kept_text[i] : '0'; };

  std::string text;
  text.reserve(static_cast<std::size_t>(whole_digits + decimals + 4));
  for (int i = 0; i < whole_digits; ++i) text += digit(i);
  if (decimals > 0) {
    text += '.';
    for (int i = whole_digits; i < whole_digits + decimals; ++i) text += digit(i);
  }
  text += kUnits[static_cast<std::size_t>(unit)];
  return text;
}

void append_span(std::string& chain, std::string_view name, std::initializer_list<Field> fields,
                 bool colours) {
  // Sized once: a span's fields may run to hundreds of bytes, which appends one by one would
  // reallocate for several times.
  std::size_t link = name.size() + 3 + (colours ? kBold.size() + kReset.size() : 0);
  for (const auto& field : fields) link += field.name.size() + field.expected_size() + 2;
  chain.reserve(chain.size() + link);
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
      field.append_value(chain);
    }
    chain += '}';
  }
  chain += ':';
}

void format_line_to(std::string& out, std::chrono::system_clock::time_point when, Level level,
                    std::string_view chain, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, bool colours,
                    std::string_view chain_rest) {
  const auto micros_since_epoch =
      std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
  const auto seconds = micros_since_epoch >= 0 ? micros_since_epoch / 1000000
                                               : (micros_since_epoch - 999999) / 1000000;
  const auto micros = static_cast<unsigned>(micros_since_epoch - seconds * 1000000);

  const std::string_view date = date_and_second(seconds);
  const auto micros_digits = micros_text(micros);
  // Everything up to the message, and the fields too unless one of them is written by its
  // own code, whose size is known only once it has run.
  const bool fields_measurable = std::none_of(
      fields.begin(), fields.end(), [](const Field& field) { return field.writer.has_value(); });
  put_pieces(out, [&](auto& put) {
    if (colours) put(kDim);
    put(date);
    put(std::string_view(micros_digits.data(), micros_digits.size()));
    put('Z');
    if (colours) put(kReset);
    put(' ');
    if (colours) {
      put(level_colour(level));
      put(level_text(level));
      put(kReset);
    } else {
      put(level_text(level));
    }
    put(' ');
    if (!chain.empty() || !chain_rest.empty()) {
      put(chain);
      put(chain_rest);
      put(' ');
    }
    if (colours) put(kDim);
    put(target);
    put(':');
    if (colours) put(kReset);
    put(' ');
    put(message);
    if (!fields_measurable) return;
    for (const auto& field : fields) {
      put(' ');
      put(field.name);
      put('=');
      put(std::string_view(field.value));
    }
    put('\n');
  });
  if (fields_measurable) return;
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    field.append_value(out);
  }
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
