/*
 * Checks which byte strings count as UTF-8, and how text is quoted for diagnostics so that control
 * and malformed bytes stay visible.
 */
#include <gtest/gtest.h>

#include "common/debug_text.hpp"
#include "common/utf8.hpp"

namespace nprh {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},           // é
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(DebugQuoted, EscapesLikeADiagnosticString) {
  EXPECT_EQ(debug_quoted("r"), "\"r\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  // The explicit length keeps the leading NUL, at which a plain literal would end. NUL has a short
  // escape; other control bytes are written as their hex code point.
  EXPECT_EQ(debug_quoted(std::string("\0\x01", 2)), "\"\\0\\u{1}\"");
  EXPECT_EQ(debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_quoted("/tmp/\xFF"), "\"/tmp/\\xFF\"");
}

}  // namespace
}  // namespace nprh
