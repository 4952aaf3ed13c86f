// A single pass over the wire bytes that fills the generated messages directly. The runtime's
// own parser is not used: it keeps a known field with the wrong wire type as an unknown field
// and reports no location, where the daemon must refuse such a body and say where it failed.
#include "grpc/proto_decode.hpp"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace nprh {
namespace {

// The values are the low three bits of a key, so read_key() can cast to this type after its range
// check.
enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::varint:
      return "Varint";
    case WireType::fixed64:
      return "SixtyFourBit";
    case WireType::length_delimited:
      return "LengthDelimited";
    case WireType::start_group:
      return "StartGroup";
    case WireType::end_group:
      return "EndGroup";
    case WireType::fixed32:
      return "ThirtyTwoBit";
  }
  return "";
}

// Groups of unknown fields may nest; a body cannot make the skipper recurse without bound.
constexpr int kRecursionLimit = 100;

// A fault and the fields it sits in, innermost first.
struct DecodeError {
  std::string description;
  // Filled by decode_fields() while the calls unwind, which puts "Job.job_id" before
  // "LaunchJobRequest.job".
  std::vector<std::string> location;
};

// A cursor over bytes it does not own. Each read checks what is left before it advances, so next_
// never passes end_. After a failed read the position is unspecified to callers, who give up on
// the body.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : next_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(next_ + bytes.size()) {}

  [[nodiscard]] bool at_end() const noexcept { return next_ == end_; }

  // Up to ten bytes; the tenth may only carry the top bit of a 64-bit value.
  [[nodiscard]] bool varint(std::uint64_t& value, std::string& error) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (next_ == end_) {
        error = "buffer underflow: truncated varint";
        return false;
      }
      const std::uint8_t byte = *next_++;
      // The tenth byte is shifted by 63, so only its lowest bit fits. The test also refuses a
      // tenth byte that has its continuation bit set.
      if (i == 9 && byte > 1) {
        error = "invalid varint: more than 64 bits";
        return false;
      }
      // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    error = "invalid varint: more than ten bytes";
    return false;
  }

  [[nodiscard]] bool skip(std::uint64_t count, std::string& error) {
    // Compares with the bytes left instead of advancing first: a length near 2^64 would otherwise
    // carry the pointer out of the buffer.
    if (count > static_cast<std::uint64_t>(end_ - next_)) {
      error = "buffer underflow: field runs past the end of the message";
      return false;
    }
    next_ += count;
    return true;
  }

  // Reads a varint length and yields a view of that many bytes. The view points into the body and
  // is valid only as long as the body is.
  [[nodiscard]] bool length_delimited(std::string_view& bytes, std::string& error) {
    std::uint64_t length = 0;
    if (!varint(length, error)) return false;
    const auto* start = next_;
    if (!skip(length, error)) return false;
    bytes = std::string_view(reinterpret_cast<const char*>(start), length);
    return true;
  }

 private:
  const std::uint8_t* next_;
  const std::uint8_t* end_;
};

struct Key {
  std::uint32_t field_number;
  WireType wire_type;
};

// Splits a key into field number and wire type: 0x12 is 18, so 18 & 7 = 2 (length-delimited) and
// 18 >> 3 = 2 (field 2). The order of the checks decides the error text: key 6 has field number 0
// too, but is reported for its wire type.
[[nodiscard]] bool read_key(Reader& reader, Key& key, std::string& error) {
  std::uint64_t raw = 0;
  if (!reader.varint(raw, error)) return false;
  // Must come before the narrowing cast below, which would silently drop the high bits of a larger
  // key.
  if (raw > 0xffffffffu) {
    error = "invalid key value: " + std::to_string(raw);
    return false;
  }
  const auto wire = static_cast<std::uint8_t>(raw & 7);
  if (wire > 5) {
    error = "invalid wire type value: " + std::to_string(wire);
    return false;
  }
  key.field_number = static_cast<std::uint32_t>(raw >> 3);
  if (key.field_number == 0) {
    error = "invalid tag value: 0";
    return false;
  }
  key.wire_type = static_cast<WireType>(wire);
  return true;
}

// Skips the value of an unknown field whose key has just been read. A group is skipped up to
// its matching end key, with nested groups counted against the recursion limit.
[[nodiscard]] bool skip_field(Reader& reader, Key key, int depth, std::string& error) {
  switch (key.wire_type) {
    case WireType::varint: {
      std::uint64_t ignored = 0;
      return reader.varint(ignored, error);
    }
    case WireType::fixed64:
      return reader.skip(8, error);
    case WireType::fixed32:
      return reader.skip(4, error);
    case WireType::length_delimited: {
      std::string_view ignored;
      return reader.length_delimited(ignored, error);
    }
    case WireType::end_group:
      // The group loop below consumes matching end keys itself, so one that arrives here closes
      // nothing.
      error = "unexpected end group tag";
      return false;
    case WireType::start_group: {
      // From depth 0, a hundred nested groups pass and the next is refused. Inside a nested Job
      // the count starts at 1, so one group fewer fits.
      if (depth >= kRecursionLimit) {
        error = "recursion limit reached";
        return false;
      }
      for (;;) {
        if (reader.at_end()) {
          error = "buffer underflow: unterminated group";
          return false;
        }
        Key inner{};
        if (!read_key(reader, inner, error)) return false;
        if (inner.wire_type == WireType::end_group) {
          // A group may only be closed by its own field number; otherwise crossed groups would be
          // accepted.
          if (inner.field_number != key.field_number) {
            error = "unexpected end group tag";
            return false;
          }
          return true;
        }
        if (!skip_field(reader, inner, depth + 1, error)) return false;
      }
    }
  }
  return false;
}

// On a mismatch the text reads, for instance, "invalid wire type: Varint (expected
// LengthDelimited)". Callers check before they read, so the value's bytes are not yet consumed.
[[nodiscard]] bool expect_wire_type(Key key, WireType expected, std::string& error) {
  if (key.wire_type == expected) return true;
  error = "invalid wire type: ";
  error += wire_type_name(key.wire_type);
  error += " (expected ";
  error += wire_type_name(expected);
  error += ')';
  return false;
}

[[nodiscard]] bool read_string(Reader& reader, Key key, std::string& out, std::string& error) {
  if (!expect_wire_type(key, WireType::length_delimited, error)) return false;
  std::string_view bytes;
  if (!reader.length_delimited(bytes, error)) return false;
  // Checked before the assignment, so that `out` never takes on invalid text. When a field
  // repeats, the last occurrence replaces the earlier one.
  if (!is_valid_utf8(bytes)) {
    error = "invalid string value: data is not UTF-8 encoded";
    return false;
  }
  out.assign(bytes);
  return true;
}

[[nodiscard]] bool read_uint64(Reader& reader, Key key, std::uint64_t& out, std::string& error) {
  if (!expect_wire_type(key, WireType::varint, error)) return false;
  return reader.varint(out, error);
}

// Each decoder reads fields until its bytes are exhausted; `on_field` returns false on a
// fault and names the field it was reading, if any.
template <class OnField>
[[nodiscard]] bool decode_fields(std::string_view bytes, DecodeError& failure, OnField on_field) {
  Reader reader(bytes);
  while (!reader.at_end()) {
    Key key{};
    // A bad key belongs to no known field, so this level adds no location; an enclosing message
    // still adds its own.
    if (!read_key(reader, key, failure.description)) return false;
    std::string_view field;
    if (!on_field(reader, key, field)) {
      if (!field.empty()) failure.location.emplace_back(field);
      return false;
    }
  }
  return true;
}

// Merges `bytes` into `job`: fields present replace those already set.
[[nodiscard]] bool merge_job(std::string_view bytes, nimbrel::runner::Job& job, int depth,
                             DecodeError& failure) {
  return decode_fields(bytes, failure, [&](Reader& reader, Key key, std::string_view& field) {
    std::string& error = failure.description;
    switch (key.field_number) {
      case 1:
        field = "Job.runner_name";
        return read_string(reader, key, *job.mutable_runner_name(), error);
      case 2: {
        field = "Job.job_id";
        // Read into a local first, as varint() zeroes its output before it can fail.
        std::uint64_t id = 0;
        if (!read_uint64(reader, key, id, error)) return false;
        job.set_job_id(id);
        return true;
      }
      default:
        // `field` stays empty here, so a fault in an unknown field names no location.
        return skip_field(reader, key, depth, error);
    }
  });
}

[[nodiscard]] bool merge_launch_job_request(std::string_view bytes,
                                            nimbrel::runner::LaunchJobRequest& request,
                                            DecodeError& failure) {
  return decode_fields(bytes, failure, [&](Reader& reader, Key key, std::string_view& field) {
    std::string& error = failure.description;
    switch (key.field_number) {
      case 1: {
        field = "LaunchJobRequest.job";
        if (!expect_wire_type(key, WireType::length_delimited, error)) return false;
        std::string_view nested;
        if (!reader.length_delimited(nested, error)) return false;
        // mutable_job() returns the message already there, which is what makes a repeated `job`
        // merge: one with only a runner name and a second with only an id leave both set. The
        // shared `failure` receives the inner location before the outer one.
        return merge_job(nested, *request.mutable_job(), 1, failure);
      }
      case 2:
        field = "LaunchJobRequest.specification";
        return read_string(reader, key, *request.mutable_specification(), error);
      case 3:
        field = "LaunchJobRequest.config";
        return read_string(reader, key, *request.mutable_config(), error);
      default:
        return skip_field(reader, key, 0, error);
    }
  });
}

// A truncated id in a nested job reads "failed to decode Protobuf message: Job.job_id:
// LaunchJobRequest.job: buffer underflow: truncated varint".
Status to_status(const DecodeError& failure) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& entry : failure.location) {
    text += entry;
    text += ": ";
  }
  text += failure.description;
  return Status{StatusCode::internal, std::move(text)};
}

}  // namespace

// On a fault the partly filled message is dropped and only the status is returned. An empty body
// is valid and gives a message with default values.
Result<nimbrel::runner::Job> decode_job(std::string_view body) {
  nimbrel::runner::Job job;
  DecodeError failure;
  if (!merge_job(body, job, 0, failure)) return to_status(failure);
  return job;
}

Result<nimbrel::runner::LaunchJobRequest> decode_launch_job_request(std::string_view body) {
  nimbrel::runner::LaunchJobRequest request;
  DecodeError failure;
  if (!merge_launch_job_request(body, request, failure)) return to_status(failure);
  return request;
}

// No field is known here, yet the whole body is still walked, so malformed bytes are refused as in
// the other two decoders.
Result<nimbrel::runner::CanTakeJobRequest> decode_can_take_job_request(std::string_view body) {
  DecodeError failure;
  const bool ok = decode_fields(body, failure, [&](Reader& reader, Key key, std::string_view&) {
    return skip_field(reader, key, 0, failure.description);
  });
  if (!ok) return to_status(failure);
  return nimbrel::runner::CanTakeJobRequest{};
}

Result<std::string> decode_health_check_request(std::string_view body) {
  std::string service;
  DecodeError failure;
  const bool ok =
      decode_fields(body, failure, [&](Reader& reader, Key key, std::string_view& field) {
        if (key.field_number != 1) return skip_field(reader, key, 0, failure.description);
        field = "HealthCheckRequest.service";
        return read_string(reader, key, service, failure.description);
      });
  if (!ok) return to_status(failure);
  return service;
}

// The handler is process-wide, so this affects every user of the protobuf runtime in the process.
void silence_protobuf_logging() {
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace nprh
