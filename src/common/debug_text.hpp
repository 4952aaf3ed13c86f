#pragma once
// Diagnostic renderings shared by the log fields: strings and paths double-quoted with the
// usual escapes.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nprh {

// `bytes` in double quotes: \" \\ \n \r \t \0 escaped, other control characters as \u{X},
// printable UTF-8 unchanged and bytes that are not UTF-8 as \xNN.
[[nodiscard]] std::string debug_quoted(std::string_view bytes);

// Log lines must stay far below what a journal keeps as one line (48 KiB), whatever callers
// send: a text shows at most this many of its bytes (a launchable runner name, whose file names
// must fit into 255 bytes, always in full), a list of them a bounded number of bytes.
inline constexpr std::size_t kShownTextBytes = 256;

// debug_quoted, but of a longer text only its first kShownTextBytes bytes (cut before a
// character, not inside one) and its length: "abc"... (4194304 bytes)
[[nodiscard]] std::string debug_quoted_bounded(std::string_view bytes);

// The same two, appended to `out`: for renderings built of many such texts.
void append_debug_quoted(std::string& out, std::string_view bytes);
void append_debug_quoted_bounded(std::string& out, std::string_view bytes);

// The pieces one after another, built in one allocation of the right size: for the renderings
// that every capacity query logs.
[[nodiscard]] std::string concatenated(std::initializer_list<std::string_view> pieces);

// Builds "{a, b, c}" from entries while they fit into `budget` bytes; the entries that did not
// fit are counted instead: {a, b, ... (9998 more)}.
class BoundedList {
 public:
  explicit BoundedList(std::size_t budget) : budget_(budget) { text_ += '{'; }

  // Room for about `bytes` of entries, so that adding them does not reallocate as it goes.
  void reserve(std::size_t bytes) { text_.reserve(std::min(bytes, budget_) + 2); }

  // False, and nothing added, once an entry does not fit; add no more after that.
  bool add(std::string_view entry);
  // `not_shown`: how many entries were left out, the refused one included.
  [[nodiscard]] std::string finish(std::size_t not_shown) &&;

 private:
  std::size_t budget_;
  std::size_t shown_ = 0;
  std::string text_;
};

}  // namespace nprh
