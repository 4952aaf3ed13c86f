// The REST front end's readers of request inputs: the authorization header, the content type,
// the launch body and the job path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "http1/auth.hpp"
#include "http1/content_type.hpp"
#include "http1/launch_json.hpp"
#include "http1/path.hpp"
#include "http1/router.hpp"

namespace nprh::http1 {
namespace {

namespace http = boost::beast::http;

// A token follows exactly one scheme, written "Bearer" in that case, and exactly one space. The
// rest of the value is the token as it stands: "Bearer  two" yields " two", "Bearer a\tb " keeps
// its tab and trailing space, and "Bearer " yields an empty token. Control bytes other than tab,
// 0x7f and bytes of non-ASCII characters make the value invalid. An absent header is told apart
// from an empty one: nullopt gives missing, "" gives invalid.
TEST(BearerToken, SchemeAndCharacters) {
  const struct {
    std::optional<std::string> value;
    // The alternative a row holds says which outcome is wanted: text for a token, an AuthRejection
    // for a refusal. The row with a NUL gives its length of 10, since a plain literal would end at
    // the NUL and become the valid "Bearer a".
    std::variant<std::string, AuthRejection> expected;
  } cases[] = {
      {std::nullopt, AuthRejection::missing},
      {"Bearer abc", "abc"},
      {"Bearer ", ""},
      {"Bearer  two", " two"},
      {"Bearer a\tb ", "a\tb "},
      {"Bearer ~!", "~!"},
      {"bearer abc", AuthRejection::invalid},
      {"BEARER abc", AuthRejection::invalid},
      {"Bearer", AuthRejection::invalid},
      {"Bearerabc", AuthRejection::invalid},
      {"Bearer\tabc", AuthRejection::invalid},
      {" Bearer abc", AuthRejection::invalid},
      {"Basic abc", AuthRejection::invalid},
      {"", AuthRejection::invalid},
      {"Bearer t\xC3\xB6k", AuthRejection::invalid},
      {"Bearer a\x7f", AuthRejection::invalid},
      {"Bearer a\x01", AuthRejection::invalid},
      {std::string("Bearer a\0b", 10), AuthRejection::invalid},
  };
  for (const auto& c : cases) {
    const auto result = parse_bearer_token(c.value);
    const std::string label = c.value.value_or("(none)");
    // The ASSERT before each access keeps value() from being read on a refusal and error() from
    // being read on a token. It also ends the whole test, so rows after a failing one are not
    // tried.
    if (const auto* token = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << label;
      EXPECT_EQ(result.value(), *token) << label;
    } else {
      ASSERT_FALSE(result.ok()) << label;
      EXPECT_EQ(result.error(), std::get<AuthRejection>(c.expected)) << label;
    }
  }
}

// insert() adds a second field of the same name, where set() would replace the first. The bad
// value stands second, so a reader that took the last field, or judged them all, would refuse this
// request.
TEST(BearerToken, FirstHeaderCounts) {
  http::fields headers;
  headers.insert(http::field::authorization, "Bearer first");
  headers.insert(http::field::authorization, "nonsense");
  const auto token = bearer_token(headers);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), "first");
}

// The type must be "application" and the subtype "json" or something ending in "+json", in either
// case; "application/+json" fails because nothing stands before the plus. Spaces may surround the
// whole value and the semicolons but not the slash. A parameter needs a name and a value, and an
// opened quote must close, yet a lone trailing semicolon passes. In p="a;b\"c" neither the inner
// semicolon nor the escaped quote ends the value.
TEST(JsonMediaType, TypeSubtypeSuffixAndParameters) {
  const struct {
    std::string value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; charset=utf-8 ; q=1", true},
      {"application/json;", true},
      {" application/json ", true},
      {"application/problem+json", true},
      {"application/vnd.example+JSON; charset=utf-8", true},
      {"application/json; p=\"a;b\\\"c\"", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/+json", false},
      {"application/x+jsonx", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application /json", false},
      {"application/ json", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"text/plain; x=application/json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_media_type(c.value), c.json) << c.value;

  // With no Content-Type field at all the answer is false, so a request has to name its type to
  // count as JSON.
  http::fields headers;
  EXPECT_FALSE(has_json_content_type(headers));
  // The JSON type is put second on purpose: a search through all the fields would find it and
  // answer true.
  headers.insert(http::field::content_type, "text/plain");
  headers.insert(http::field::content_type, "application/json");
  EXPECT_FALSE(has_json_content_type(headers));  // only the first counts
}

// The parser has two kinds of refusal: an error for bad syntax, and a successful nullopt for JSON
// of the wrong shape; every row here is of valid syntax. Object members may come in any order and
// unknown ones are skipped, even when they hold a nested "job_id", but a repeated known name or
// "Config" for "config" does not fit. An array must hold exactly four values in field order.
// Reading stops after the first value, so "]]" or "}{" at the end does no harm.
TEST(LaunchBody, ObjectsArraysAndTheirRefusals) {
  // Shared by the rows that spell the same job in different ways. Their job_id must be a plain
  // unsigned integer: 18446744073709551615, the largest 64-bit value, fits and one more does not,
  // while 5.0, 1e2, -0 and "5" are refused for their form although each could be read as a whole
  // number.
  const LaunchJobJson job{5, "r", "s", "c"};
  const struct {
    std::string body;
    std::optional<LaunchJobJson> expected;  // nullopt: valid JSON that does not fit
  } cases[] = {
      {R"({"job_id":5,"runner_name":"r","specification":"s","config":"c"})", job},
      {R"({"config":"c","specification":"s","runner_name":"r","job_id":5})", job},
      {R"([5,"r","s","c"])", job},
      {R"( [5, "r", "s", "c"] trailing, not examined)", job},
      {R"([5,"r","s","c"]])", job},
      {R"({"job_id":5,"runner_name":"r","specification":"s","config":"c"}{)", job},
      {R"(5x)", std::nullopt},
      {R"({"job_id":5,"x":{"job_id":"no","config":1},"runner_name":"r","y":[1,[2]],)"
       R"("specification":"s","config":"c","z":null})",
       job},
      {R"({"job_id":18446744073709551615,"runner_name":"","specification":"","config":""})",
       LaunchJobJson{18446744073709551615u, "", "", ""}},
      {R"({"job_id":0,"runner_name":"\u00e9\n","specification":"\"","config":"\\"})",
       LaunchJobJson{0, "\xC3\xA9\n", "\"", "\\"}},
      {R"({"job_id":5.0,"runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":-1,"runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":-0,"runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":1e2,"runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":"5","runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":null,"runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":true,"runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":[5],"runner_name":"r","specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":18446744073709551616,"runner_name":"r","specification":"s","config":"c"})",
       std::nullopt},
      {R"({"job_id":5,"runner_name":null,"specification":"s","config":"c"})", std::nullopt},
      {R"({"job_id":5,"runner_name":"r","specification":5,"config":"c"})", std::nullopt},
      {R"({"job_id":5,"runner_name":"r","specification":"s","config":{}})", std::nullopt},
      {R"({"job_id":5,"runner_name":"r","specification":"s"})", std::nullopt},
      {R"({"job_id":5,"runner_name":"r","specification":"s","config":"c","config":"c"})",
       std::nullopt},
      {R"({"job_id":5,"job_id":5,"runner_name":"r","specification":"s","config":"c"})",
       std::nullopt},
      {R"({"job_id":5,"runner_name":"r","specification":"s","Config":"c"})", std::nullopt},
      {R"([5,"r","s"])", std::nullopt},
      {R"([5,"r","s","c",null])", std::nullopt},
      {R"(["5","r","s","c"])", std::nullopt},
      {R"([5,"r","s",["c"]])", std::nullopt},
      {R"([[5,"r","s","c"]])", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"(5)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_launch_body(c.body);
    // A body of the wrong shape must still come back as ok, so this check comes before the
    // comparison. After it, a nullopt in the row matches only a nullopt result, and a job matches
    // only a job with equal fields.
    ASSERT_TRUE(parsed.ok()) << c.body << ": " << parsed.error().description;
    EXPECT_EQ(parsed.value(), c.expected) << c.body;
  }
}

// These bodies must give an error, not the nullopt of a shape mismatch. "[1,]" already has too few
// values when the stray comma is met, so the parser has to read the first value to its end before
// it may settle for nullopt. The 200 nested arrays are well balanced, so what refuses them is a
// limit on depth. A byte order mark, a comment, a leading zero and a byte that is not UTF-8 are
// refused as well.
TEST(LaunchBody, SyntaxErrorsAreReportedEvenWhenTheShapeIsAlreadyWrong) {
  const std::string bodies[] = {"",
                                "   ",
                                "{",
                                R"({"job_id":5,)",
                                R"([1,2)",
                                "[1,]",
                                "{'a':1}",
                                "nul",
                                "[01]",
                                "[\"\xFF\"]",
                                "// comment\n[]",
                                R"(["\x"])",
                                std::string(200, '[') + std::string(200, ']'),
                                "\xEF\xBB\xBF[]"};
  for (const auto& body : bodies) {
    const auto parsed = parse_launch_body(body);
    ASSERT_FALSE(parsed.ok()) << body;
    // Only the presence of a description is fixed, so its wording may change freely.
    EXPECT_FALSE(parsed.error().description.empty()) << body;
  }
}

// The specification and config are passed on as plain strings: text that looks like JSON is
// neither parsed nor rewritten.
TEST(LaunchBody, BecomesTheLaunchRequest) {
  auto request = to_launch_request(LaunchJobJson{7, "linux-64", "{\"a\":1}", "[x]"});
  // Reading an unset protobuf submessage gives default values instead of failing, so presence is
  // checked first.
  ASSERT_TRUE(request.has_job());
  EXPECT_EQ(request.job().runner_name(), "linux-64");
  EXPECT_EQ(request.job().job_id(), 7u);
  EXPECT_EQ(request.specification(), "{\"a\":1}");
  EXPECT_EQ(request.config(), "[x]");
}

// Percent escapes are decoded before the id is read as a number: "%35" becomes 5, while "%205"
// becomes " 5" and is refused for its space. "%2F" gives a slash inside the runner name without
// splitting the path, and a plus stays a plus. The id may have one leading plus and leading zeros.
// Decoded bytes must be UTF-8, which rules out "%FF" and the encoded surrogate "%ED%A0%80". The
// error names the segment at fault by index, 0 for the runner name and 1 for the id.
TEST(JobPath, SegmentsDecodingAndId) {
  const struct {
    std::string runner_name;
    std::string id;
    std::variant<JobPath, std::string> expected;  // or the start of the error text
  } cases[] = {
      {"r", "5", JobPath{"r", 5}},
      {"r", "+5", JobPath{"r", 5}},
      {"r", "0005", JobPath{"r", 5}},
      {"r", "18446744073709551615", JobPath{"r", 18446744073709551615u}},
      {"a%2Fb%20c", "%35", JobPath{"a/b c", 5}},
      {"%C3%A9", "1", JobPath{"\xC3\xA9", 1}},
      {"a+b", "1", JobPath{"a+b", 1}},
      {"r", "abc", "Invalid URL: Cannot parse the value at index 1 with value `abc` to a `u64`"},
      {"r", "18446744073709551616", "Invalid URL: Cannot parse the value at index 1"},
      {"r", "-1", "Invalid URL: Cannot parse the value at index 1 with value `-1`"},
      {"r", "++5", "Invalid URL: Cannot parse the value at index 1"},
      {"r", "+", "Invalid URL: Cannot parse the value at index 1"},
      {"r", "5.0", "Invalid URL: Cannot parse the value at index 1"},
      {"r", "%205", "Invalid URL: Cannot parse the value at index 1 with value ` 5`"},
      {"r", "5%00", "Invalid URL: Cannot parse the value at index 1"},
      {"%FF", "5", "Invalid URL: The parameter `runner_name` at index 0 is not valid UTF-8"},
      {"%ED%A0%80", "5", "Invalid URL: The parameter `runner_name` at index 0"},
      {"r", "%C3", "Invalid URL: The parameter `id` at index 1 is not valid UTF-8"},
      {"r%zz", "5", "Invalid URL: The parameter `runner_name` at index 0 is not properly"},
      {"r", "5%", "Invalid URL: The parameter `id` at index 1 is not properly"},
  };
  for (const auto& c : cases) {
    // Both segments go in still encoded, as they stand in the URL.
    const auto parsed = parse_job_path({c.runner_name, c.id});
    const std::string label = c.runner_name + "/" + c.id;
    if (const auto* expected = std::get_if<JobPath>(&c.expected)) {
      ASSERT_TRUE(parsed.ok()) << label;
      EXPECT_EQ(parsed.value().runner_name, expected->runner_name) << label;
      EXPECT_EQ(parsed.value().job_id, expected->job_id) << label;
    } else {
      ASSERT_FALSE(parsed.ok()) << label;
      // Comparing only the start lets a row stop where the wording no longer matters; the "abc"
      // row spells out the message as far as the type name.
      EXPECT_TRUE(parsed.error().message.starts_with(std::get<std::string>(c.expected)))
          << label << ": " << parsed.error().message;
    }
  }
}

TEST(Router, PathsMethodsAndTargets) {
  using V = http::verb;
  const struct {
    V method;
    std::string target;
    std::variant<RouteMatch, NoRoute, MethodNotAllowed> expected;
  } cases[] = {
      {V::get, "/", RouteMatch{Route::root}},
      {V::head, "/", RouteMatch{Route::root, true}},
      {V::get, "/?q", RouteMatch{Route::root}},
      {V::get, "http://host:1/?q", RouteMatch{Route::root}},
      {V::get, "http://host", RouteMatch{Route::root}},
      {V::post, "/", MethodNotAllowed{"GET,HEAD"}},
      {V::get, "/can-take-job", RouteMatch{Route::can_take_job}},
      {V::delete_, "/can-take-job", MethodNotAllowed{"GET,HEAD"}},
      {V::post, "/launch-job", RouteMatch{Route::launch_job}},
      {V::get, "/launch-job", MethodNotAllowed{"POST"}},
      {V::head, "/launch-job", MethodNotAllowed{"POST"}},
      {V::get, "/r/5", RouteMatch{Route::job_status, false, {"r", "5"}}},
      {V::head, "/r/x", RouteMatch{Route::job_status, true, {"r", "x"}}},
      {V::delete_, "/r/5?x=/y/z", RouteMatch{Route::forget_job, false, {"r", "5"}}},
      {V::get, "/launch-job/5", RouteMatch{Route::job_status, false, {"launch-job", "5"}}},
      {V::post, "/r/5", MethodNotAllowed{"GET,HEAD,DELETE"}},
      {V::unknown, "/r/5", MethodNotAllowed{"GET,HEAD,DELETE"}},
      {V::get, "/r/5/", NoRoute{}},
      {V::get, "/r//5", NoRoute{}},
      {V::get, "//5", NoRoute{}},
      {V::get, "/r/", NoRoute{}},
      {V::get, "/can-take-job/", NoRoute{}},
      {V::get, "/x", NoRoute{}},
      {V::get, "*", NoRoute{}},
      {V::get, "host:80", NoRoute{}},
  };
  for (const auto& c : cases) {
    const auto path = target_path(c.target);
    const RouteLookup found = path ? match_route(c.method, *path) : NoRoute{};
    ASSERT_EQ(found.index(), c.expected.index()) << c.target;
    if (const auto* match = std::get_if<RouteMatch>(&found)) {
      EXPECT_EQ(match->route, std::get<RouteMatch>(c.expected).route) << c.target;
      EXPECT_EQ(match->head, std::get<RouteMatch>(c.expected).head) << c.target;
      // The job's segments come from the router's one split of the path.
      EXPECT_EQ(match->job.runner_name, std::get<RouteMatch>(c.expected).job.runner_name)
          << c.target;
      EXPECT_EQ(match->job.id, std::get<RouteMatch>(c.expected).job.id) << c.target;
    } else if (const auto* not_allowed = std::get_if<MethodNotAllowed>(&found)) {
      EXPECT_EQ(not_allowed->allow, std::get<MethodNotAllowed>(c.expected).allow) << c.target;
    }
  }
}

}  // namespace
}  // namespace nprh::http1
