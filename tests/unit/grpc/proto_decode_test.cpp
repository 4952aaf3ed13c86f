/*
 * Feeds hand-written Protobuf bytes to the request decoders and compares the decoded message, or
 * the exact error text, with what is expected. Decoded jobs are rendered to text first, so one
 * string covers their fields. Errors name the field at fault where one is known, and carry the
 * internal status wherever the whole status is compared. The last test goes the other way and pins
 * the bytes that responses serialize to.
 */
#include "grpc/proto_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "service/proto_text.hpp"

namespace nprh {
namespace {

using namespace std::string_literals;

// Expected errors are written without this prefix, which the tests add before comparing.
const std::string kPrefix = "failed to decode Protobuf message: ";

struct JobCase {
  std::string name;
  std::string body;
  std::string decoded;  // rendering of the Job, or empty when an error is expected
  std::string error;    // the text after the prefix
};

TEST(DecodeJob, FollowsTheWireRules) {
  // A key byte is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x10
  // is field 2 as a varint. So 0a 01 'r' 10 05 reads as name "r" and id 5. Literals are split
  // where a letter or digit would otherwise extend the hex escape before it, and the s suffix
  // keeps embedded NULs.
  const JobCase cases[] = {
      {"empty body", "", R"(Job { runner_name: "", job_id: 0 })", ""},
      {"both fields", "\x0a\x01r\x10\x05"s, R"(Job { runner_name: "r", job_id: 5 })", ""},
      {"last string wins",
       "\x0a\x01"
       "a\x0a\x01"
       "b"s,
       R"(Job { runner_name: "b", job_id: 0 })", ""},
      {"largest id", "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,
       R"(Job { runner_name: "", job_id: 18446744073709551615 })", ""},
      {"unknown fields of every wire type",
       "\x18\x01\x21"
       "12345678"
       "\x2a\x02xy\x35"
       "1234"
       "\x3b\x08\x01\x43\x08\x01\x44\x3c\x10\x02"s,
       R"(Job { runner_name: "", job_id: 2 })", ""},
      {"invalid UTF-8", "\x0a\x01\xff"s, "",
       "Job.runner_name: invalid string value: data is not UTF-8 encoded"},
      {"string as varint", "\x08\x01"s, "",
       "Job.runner_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"id as length-delimited", "\x12\x00"s, "",
       "Job.job_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"field number 0", "\x00\x01"s, "", "invalid tag value: 0"},
      {"wire type 6", "\x0e"s, "", "invalid wire type value: 6"},
      {"wire type 7", "\x0f"s, "", "invalid wire type value: 7"},
      {"key above 2^32-1", "\x80\x80\x80\x80\x10"s, "", "invalid key value: 4294967296"},
      {"truncated varint", "\x10\x80"s, "", "Job.job_id: buffer underflow: truncated varint"},
      {"varint over 64 bits", "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, "",
       "Job.job_id: invalid varint: more than 64 bits"},
      {"length past the end",
       "\x0a\x05"
       "abc"s,
       "", "Job.runner_name: buffer underflow: field runs past the end of the message"},
      {"unknown field past the end",
       "\x1a\x05"
       "abc"s,
       "", "buffer underflow: field runs past the end of the message"},
      {"unterminated group", "\x1b\x08\x01"s, "", "buffer underflow: unterminated group"},
      {"mismatched end group", "\x1b\x24"s, "", "unexpected end group tag"},
      {"stray end group", "\x1c"s, "", "unexpected end group tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_job(c.body);
    // An empty error marks a row that must decode; an empty body is itself valid input.
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(render(result.value()), c.decoded);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), (Status{StatusCode::internal, kPrefix + c.error}));
    }
  }
}

// The groups are properly paired, 200 openings of field 3 and 200 closings, so depth alone is the
// reason for refusal. Two levels must still pass.
TEST(DecodeJob, LimitsTheNestingOfUnknownGroups) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "\x1b";
  for (int i = 0; i < 200; ++i) deep += "\x1c";
  auto result = decode_job(deep);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kPrefix + "recursion limit reached");

  std::string shallow = "\x1b\x1b\x1c\x1c";
  EXPECT_TRUE(decode_job(shallow).ok());
}

TEST(DecodeLaunchJobRequest, LocatesFaultsAndMergesRepeatedJobs) {
  auto empty = decode_launch_job_request("");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().has_job());
  EXPECT_EQ(empty.value().specification(), "");

  // The job comes in two pieces, 0a 01 'a' (name) and 10 07 (id 7). Had the second replaced the
  // first, the name would be empty.
  auto merged = decode_launch_job_request(
      "\x0a\x03\x0a\x01"
      "a\x0a\x02\x10\x07\x12\x02{}\x1a\x01x"s);
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(render_optional_job(merged.value()), R"(Some(Job { runner_name: "a", job_id: 7 }))");
  EXPECT_EQ(merged.value().specification(), "{}");
  EXPECT_EQ(merged.value().config(), "x");

  // A job of length 0 is still present, unlike in the empty body above, where has_job() is false.
  auto present_but_empty = decode_launch_job_request("\x0a\x00"s);
  ASSERT_TRUE(present_but_empty.ok());
  EXPECT_TRUE(present_but_empty.value().has_job());

  // For a fault inside the nested job's field, the inner location comes before the outer one. A
  // bad key inside the job has no field to name, so only LaunchJobRequest.job is given.
  const std::pair<std::string, std::string> errors[] = {
      {"\x0a\x03\x0a\x01\xff"s,
       "Job.runner_name: LaunchJobRequest.job: invalid string value: data is not UTF-8 encoded"},
      {"\x1a\x01\xff"s, "LaunchJobRequest.config: invalid string value: data is not UTF-8 encoded"},
      {"\x12\x01\xc3"s,
       "LaunchJobRequest.specification: invalid string value: data is not UTF-8 encoded"},
      {"\x08\x01"s, "LaunchJobRequest.job: invalid wire type: Varint (expected LengthDelimited)"},
      {"\x0a\x02\x00\x01"s, "LaunchJobRequest.job: invalid tag value: 0"},
      {"\x0a\x05\x0a\x01"s,
       "LaunchJobRequest.job: buffer underflow: field runs past the end of the message"},
  };
  for (const auto& [body, error] : errors) {
    auto result = decode_launch_job_request(body);
    ASSERT_FALSE(result.ok()) << error;
    EXPECT_EQ(result.error(), (Status{StatusCode::internal, kPrefix + error}));
  }
}

TEST(DecodeCanTakeJobRequest, SkipsWellFormedFieldsAndRefusesMalformedOnes) {
  EXPECT_TRUE(decode_can_take_job_request("").ok());
  // Fields 1 to 3 arrive as a varint, a length-delimited string and four fixed bytes, and each is
  // skipped by its wire type.
  EXPECT_TRUE(decode_can_take_job_request("\x08\x01\x12\x03"
                                          "abc\x1d"
                                          "1234"s)
                  .ok());
  auto bad = decode_can_take_job_request("\x0f"s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, kPrefix + "invalid wire type value: 7");
}

TEST(EncodeResults, GiveTheExpectedBytes) {
  nimbrel::runner::PaasResourceJobStatus running;
  running.set_running(true);
  EXPECT_EQ(running.SerializeAsString(), "\x08\x01"s);

  // A negative exit code is sign-extended to 64 bits before encoding, hence ten bytes after the
  // key 0x10 rather than five.
  nimbrel::runner::PaasResourceJobStatus failed;
  failed.set_exit_code(-1);
  EXPECT_EQ(failed.SerializeAsString(), "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);

  // Fields left at their defaults are not written, so an untouched message serializes to nothing.
  EXPECT_EQ(nimbrel::runner::PaasResourceJobStatus{}.SerializeAsString(), "");
  EXPECT_EQ(nimbrel::runner::LaunchJobResponse{}.SerializeAsString(), "");
  nimbrel::runner::CanTakeJobResponse can_take;
  can_take.set_can_take(true);
  EXPECT_EQ(can_take.SerializeAsString(), "\x08\x01"s);
  nimbrel::runner::ForgetJobResponse found;
  found.set_found(true);
  EXPECT_EQ(found.SerializeAsString(), "\x08\x01"s);
  EXPECT_EQ(nimbrel::runner::ForgetJobResponse{}.SerializeAsString(), "");
}

}  // namespace
}  // namespace nprh
