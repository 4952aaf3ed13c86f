/*
 * Renders arbitrary bytes as quoted, escaped text and gathers entries into lists of bounded size.
 * The functions that return a string wrap the ones that append; the bounded form cuts its input
 * before escaping, so its limit counts input bytes, not escaped ones.
 */
#include "common/debug_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "common/utf8.hpp"

namespace nprh {
namespace {

// Length of the well-formed UTF-8 sequence starting at `s`, or 0 if there is none.
std::size_t sequence_length(std::string_view s) {
  const auto c = static_cast<std::uint8_t>(s[0]);
  // The lead byte only proposes a length and is_valid_utf8 decides: a stray continuation byte such
  // as 0x80 proposes 2 and is rejected there. A sequence cut off by the end of the text fails the
  // size check.
  const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (len > s.size()) return 0;
  return is_valid_utf8(s.substr(0, len)) ? len : 0;
}

// Printable ASCII other than the quote and the backslash stands for itself.
bool stands_for_itself(char c) {
  // Bytes from 0x80 up fail one of the two range tests whether char is signed or not.
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

}  // namespace

void append_concatenated(std::string& out, std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  out.reserve(out.size() + size);
  for (const std::string_view piece : pieces) out += piece;
}

void append_debug_quoted(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out.push_back('"');
  while (!bytes.empty()) {
    // Runs of plain text are copied whole: header values and paths are mostly that.
    std::size_t plain = 0;
    while (plain < bytes.size() && stands_for_itself(bytes[plain])) ++plain;
    if (plain > 0) {
      out.append(bytes.substr(0, plain));
      bytes.remove_prefix(plain);
      continue;
    }
    const auto c = static_cast<std::uint8_t>(bytes[0]);
    const std::size_t len = sequence_length(bytes);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
      // Only one byte is dropped, so decoding resumes at the next: E2 82 at the end of the text
      // becomes \xE2\x82.
      bytes.remove_prefix(1);
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else {
      out.append(bytes.substr(0, len));
    }
    bytes.remove_prefix(len);
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view bytes) {
  std::string out;
  append_debug_quoted(out, bytes);
  return out;
}

void append_debug_quoted_bounded(std::string& out, std::string_view bytes) {
  if (bytes.size() <= kShownTextBytes) {
    append_debug_quoted(out, bytes);
    return;
  }
  // bytes[cut] exists because the text is longer than cut. With a three-byte character at offsets
  // 255 to 257, bytes[256] is a continuation byte, so cut moves to 255 and the whole character is
  // left out.
  std::size_t cut = kShownTextBytes;
  // Back to the start of a character: a continuation byte has the bits 10xxxxxx.
  for (int i = 0; i < 3 && (static_cast<std::uint8_t>(bytes[cut]) & 0xC0) == 0x80; ++i) --cut;
  append_debug_quoted(out, bytes.substr(0, cut));
  fmt::format_to(std::back_inserter(out), "... ({} bytes)", bytes.size());
}

std::string debug_quoted_bounded(std::string_view bytes) {
  std::string out;
  append_debug_quoted_bounded(out, bytes);
  return out;
}

bool BoundedListWriter::end_entry() {
  // The separator counts towards the budget, the braces do not: with a budget of 10, "abcd" leaves
  // 6 and ", efgh" then leaves 0.
  const std::size_t used = out_.size() - entry_start_;
  if (used > budget_) {
    out_.resize(entry_start_);
    return false;
  }
  budget_ -= used;
  ++shown_;
  return true;
}

void BoundedListWriter::finish(std::size_t not_shown) {
  if (not_shown > 0) {
    fmt::format_to(std::back_inserter(out_), "{}... ({} more)", shown_ > 0 ? ", " : "", not_shown);
  }
  out_ += '}';
}

}  // namespace nprh
