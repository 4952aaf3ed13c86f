// The `_request` field renders what the caller chose to send, before its token is checked.
#include "grpc/request_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nprh {
namespace {

// Wraps an expected header map in the fixed text around it, so that rows spell out only the part
// that varies.
std::string request(const std::string& headers) {
  return "Request { metadata: MetadataMap { headers: " + headers +
         " }, message: CanTakeJobRequest, extensions: Extensions }";
}

// Each row is rendered twice, into a new string and onto existing text, and both must agree. Rows
// give the exact text, except the one with 10,000 entries, whose cut-off point is worked out from
// the output instead.
TEST(GrpcRequestText, ShowsTheMetadataBoundedAndNeverTheToken) {
  const std::string long_value(1u << 20, 'v');
  const std::string long_name(100'000, 'n');
  struct Case {
    std::string name;
    std::vector<MetadataEntry> metadata;
    std::string expected;  // empty when `check` decides
    std::function<void(const std::string&)> check;
  };
  std::vector<MetadataEntry> many(10'000, MetadataEntry{"x-many", "value"});
  // Two names taking turns, values counting up from 0, and the transport's own fields among
  // them: short lists and long ones are sorted by different code.
  auto alternating = [](int count) {
    // Even numbers go to x-b, so x-b comes first in the input and sorting must move x-a ahead. For
    // a count of 7 that gives x-a 1, 3, 5 and then x-b 0, 2, 4, 6; the te entries added at 0 and 5
    // must not appear.
    std::vector<MetadataEntry> metadata;
    for (int i = 0; i < count; ++i) {
      metadata.push_back({i % 2 == 0 ? "x-b" : "x-a", std::to_string(i)});
      if (i % 5 == 0) metadata.push_back({"te", "trailers"});
    }
    return metadata;
  };

  // Names and values over the limit keep their first 256 bytes, followed by their full size: 1 <<
  // 20 gives 1048576. The authorization value is replaced whole, whatever its length.
  const Case cases[] = {
      {"no metadata", {}, request("{}"), {}},
      {"small, unchanged (sorted by name)",
       {{"user-agent", "grpc-c++/1.51.1"}, {"authorization", "Bearer secret"}, {"x-q", "a\"b"}},
       request(R"({"authorization": Sensitive, "user-agent": "grpc-c++/1.51.1", "x-q": "a\"b"})"),
       {}},
      {"a few entries of one name keep their order",
       alternating(7),
       request(R"({"x-a": "1", "x-a": "3", "x-a": "5", "x-b": "0", "x-b": "2", "x-b": "4", )"
               R"("x-b": "6"})"),
       {}},
      {"many entries of one name keep their order",
       alternating(20),
       request(R"({"x-a": "1", "x-a": "3", "x-a": "5", "x-a": "7", "x-a": "9", "x-a": "11", )"
               R"("x-a": "13", "x-a": "15", "x-a": "17", "x-a": "19", "x-b": "0", "x-b": "2", )"
               R"("x-b": "4", "x-b": "6", "x-b": "8", "x-b": "10", "x-b": "12", "x-b": "14", )"
               R"("x-b": "16", "x-b": "18"})"),
       {}},
      {"a value of 1 MiB",
       {{"x-big", long_value}},
       request("{\"x-big\": \"" + std::string(256, 'v') + "\"... (1048576 bytes)}"),
       {}},
      {"a long name",
       {{long_name, "v"}},
       request("{\"" + std::string(256, 'n') + "\"... (100000 bytes): \"v\"}"),
       {}},
      {"a long token stays hidden",
       {{"authorization", "Bearer " + long_value}},
       request(R"({"authorization": Sensitive})"),
       {}},
      {"10,000 entries: the first ones, then a count of the rest",
       many,
       {},
       [](const std::string& text) {
         // The 200 bytes leave room for the text around the entries and the closing count.
         EXPECT_LE(text.size(), kShownMetadataBytes + 200);
         std::size_t shown = 0;
         for (auto at = text.find("\"x-many\""); at != std::string::npos;
              at = text.find("\"x-many\"", at + 1))
           ++shown;
         // Guards against a rendering that keeps within the bound by showing next to nothing.
         EXPECT_GT(shown, 100u);
         // Shown and omitted entries must add up to 10,000: with 300 shown, the text has to say
         // 9700 more.
         EXPECT_NE(text.find("\"value\", ... (" + std::to_string(10'000 - shown) +
                             " more)} }, message: CanTakeJobRequest, extensions: Extensions }"),
                   std::string::npos)
             << text.substr(text.size() - 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = render_grpc_request(c.metadata, "CanTakeJobRequest");
    if (c.check) {
      c.check(text);
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // Written after other text (as into a log span), the rendering and its bounds are the same.
    std::string appended = "span{self=S _request=";
    // The text already in the string must not count towards the limit, or the row with 10,000
    // entries would be cut earlier here than in the first rendering.
    append_grpc_request(appended, c.metadata, "CanTakeJobRequest");
    EXPECT_EQ(appended, "span{self=S _request=" + text);
  }
}

}  // namespace
}  // namespace nprh
