#pragma once
// Diagnostic renderings shared by the log fields: strings and paths double-quoted with the
// usual escapes.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

// Appends the pieces one after another, growing `out` once to the right size: for the
// renderings that every capacity query logs.
void append_concatenated(std::string& out, std::initializer_list<std::string_view> pieces);

// Builds "{a, b, c}" at the end of `out` from entries while they fit into `budget` bytes; the
// entries that did not fit are counted instead: {a, b, ... (9998 more)}. Each entry is written
// in place, so that a rendering made of quoted texts needs no string per entry, and taken back
// if it did not fit.
class BoundedListWriter {
 public:
  BoundedListWriter(std::string& out, std::size_t budget) : out_(out), budget_(budget) {
    out_ += '{';
  }

  // Starts the next entry: returns the string to append it to.
  std::string& begin_entry() {
    entry_start_ = out_.size();
    if (shown_ > 0) out_ += ", ";
    return out_;
  }
  // False, and the entry taken back, if it did not fit; add no more after that.
  bool end_entry();
  // `not_shown`: how many entries were left out, the refused one included.
  void finish(std::size_t not_shown);

 private:
  std::string& out_;
  std::size_t budget_;
  std::size_t shown_ = 0;
  std::size_t entry_start_ = 0;
};

// The same list as a string of its own.
class BoundedList {
 public:
  explicit BoundedList(std::size_t budget) : writer_(text_, budget) {}
  BoundedList(const BoundedList&) = delete;
  BoundedList& operator=(const BoundedList&) = delete;

  // False, and nothing added, once an entry does not fit; add no more after that.
  bool add(std::string_view entry) {
    writer_.begin_entry() += entry;
    return writer_.end_entry();
  }
  // `not_shown`: how many entries were left out, the refused one included.
  [[nodiscard]] std::string finish(std::size_t not_shown) && {
    writer_.finish(not_shown);
    return std::move(text_);
  }

 private:
  std::string text_;
  BoundedListWriter writer_;
};

}  // namespace nprh
