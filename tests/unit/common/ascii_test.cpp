#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nprh {
namespace {

TEST(EqualsIgnoringAsciiCase, FoldsOnlyTheLettersOfAscii) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"100-continue", "100-Continue", true},
      {"chunked", "CHUNKED", true},
      // Only the last character differs in case: what Beast's comparison reads past the ends on.
      {"100-continuE", "100-continue", true},
      {"chunkeD", "chunked", true},
      {"chunked", "chunke", false},
      {"chunked", "chunkes", false},
      // Bytes 0x20 apart that are not letters, and letters beyond ASCII, stay apart.
      {"[", "{", false},
      {"@", "`", false},
      {"\xC0", "\xE0", false},
      {"json", std::string("js\0n", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace nprh
