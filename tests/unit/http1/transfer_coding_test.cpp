// How a request's Transfer-Encoding fields decide where its body ends.
#include "http1/transfer_coding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nprh::http1 {
namespace {

// The fields are read as one list, with empty elements skipped. That list must end in a single
// "chunked" without parameters, or the request is bad. A well-formed coding ahead of it, such as
// gzip, gives unsupported, but broken parameters give bad_request. No field at all is absent,
// while an empty field is bad.
TEST(TransferCodings, ListsOfCodings) {
  using enum TransferCodings;
  const struct {
    std::vector<std::string_view> values;
    TransferCodings expected;
    // Major and minor digit together, so 10 is HTTP/1.0, where even a plain "chunked" is refused.
    // Rows that leave it out get HTTP/1.1.
    unsigned version = 11;
  } cases[] = {
      {{}, absent},
      {{}, absent, 10},
      {{"chunked"}, chunked},
      {{"CHUNKED"}, chunked},
      {{" chunked\t"}, chunked},
      {{", chunked ,,"}, chunked},
      {{"chunked"}, bad_request, 10},
      {{"chunked, identity"}, bad_request},
      {{"identity"}, bad_request},
      {{"xchunked"}, bad_request},
      {{"chunkedx"}, bad_request},
      {{""}, bad_request},
      {{" , "}, bad_request},
      {{"chunked, chunked"}, bad_request},
      {{"chunked", "chunked"}, bad_request},
      {{"chunked;ext=1"}, bad_request},
      {{"gzip, chunked"}, unsupported},
      {{"gzip", "Chunked"}, unsupported},
      {{"gzip;level=\"9, \\\"x\\\"\" , chunked"}, unsupported},
      {{"gzip ; q=1", "chunked"}, unsupported},
      {{"chunked", "gzip"}, bad_request},
      {{"gzip chunked"}, bad_request},
      {{"gzip;q", "chunked"}, bad_request},
      {{"gzip;=1, chunked"}, bad_request},
      {{"gzip;q=\"open, chunked"}, bad_request},
      {{"gzip;q=a b, chunked"}, bad_request},
      {{"chunked\x01"}, bad_request},
      {{"ch\xC3\xBCnked"}, bad_request},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep two fields apart from one field holding a comma.
    for (const auto value : c.values) shown += "[" + std::string(value) + "]";
    EXPECT_EQ(judge_transfer_codings(c.version, c.values), c.expected)
        << shown << " HTTP/1." << c.version % 10;
  }
}

}  // namespace
}  // namespace nprh::http1
