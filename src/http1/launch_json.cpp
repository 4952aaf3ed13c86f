#include "http1/launch_json.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <cstddef>
#include <limits>
#include <utility>

namespace nprh {

namespace {

using boost::json::error_code;
using boost::json::string_view;

enum class Member : std::uint8_t { job_id, runner_name, specification, config, other };
constexpr std::array<std::string_view, 4> kMemberNames = {"job_id", "runner_name", "specification",
                                                          "config"};

// Follows the parse events and records, for the top-level value only, whether it fits
// LaunchJobJson. It never stops the parse: a body that is not JSON must be reported as such
// even when its shape was already wrong.
class LaunchBodyHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    container_begin(Top::object);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    container_begin(Top::array);
    return true;
  }
  bool on_array_end(std::size_t size, error_code&) {
    --depth_;
    if (depth_ == 0 && size != kMemberNames.size()) fits_ = false;
    return true;
  }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    slot_ = Member::other;
    for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
      if (key_ == kMemberNames[i]) {
        if (seen_[i]) fits_ = false;
        seen_[i] = true;
        slot_ = static_cast<Member>(i);
      }
    }
    key_.clear();
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    if (!in_string_) {
      in_string_ = true;
      string_slot_ = take_slot();
    }
    append_string(part);
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    if (!in_string_) string_slot_ = take_slot();
    in_string_ = false;
    append_string(part);
    if (string_slot_ == Member::job_id) fits_ = false;
    return true;
  }

  bool on_number_part(string_view part, error_code&) {
    if (!in_number_ && !part.empty()) number_negative_ = part.front() == '-';
    in_number_ = true;
    return true;
  }
  bool on_int64(std::int64_t value, string_view text, error_code&) {
    const bool negative = in_number_ ? number_negative_ : (!text.empty() && text.front() == '-');
    in_number_ = false;
    if (depth_ != 1) return true;
    const Member slot = take_slot();
    if (slot == Member::job_id && value >= 0 && !negative) {
      result_.job_id = static_cast<std::uint64_t>(value);
    } else if (slot != Member::other) {
      fits_ = false;
    }
    return true;
  }
  bool on_uint64(std::uint64_t value, string_view, error_code&) {
    in_number_ = false;
    if (depth_ != 1) return true;
    const Member slot = take_slot();
    if (slot == Member::job_id) {
      result_.job_id = value;
    } else if (slot != Member::other) {
      fits_ = false;
    }
    return true;
  }
  bool on_double(double, string_view, error_code&) {
    in_number_ = false;
    scalar_value();
    return true;
  }
  bool on_bool(bool, error_code&) {
    scalar_value();
    return true;
  }
  bool on_null(error_code&) {
    scalar_value();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  std::optional<LaunchJobJson> take_result() {
    if (!fits_) return std::nullopt;
    if (top_ == Top::object) {
      for (const bool seen : seen_) {
        if (!seen) return std::nullopt;
      }
    } else if (top_ != Top::array) {
      return std::nullopt;  // a scalar
    }
    return std::move(result_);
  }

 private:
  enum class Top : std::uint8_t { none, object, array };

  // The member that the value now starting at depth 1 belongs to.
  Member take_slot() {
    if (top_ == Top::array) {
      const Member slot =
          array_index_ < kMemberNames.size() ? static_cast<Member>(array_index_) : Member::other;
      ++array_index_;
      return slot;
    }
    return std::exchange(slot_, Member::other);
  }

  // An object or array as a member value or element: wrong for each of the four.
  void container_value() {
    if (depth_ == 1 && take_slot() != Member::other) fits_ = false;
  }
  // An object or an array opens: the top-level value's kind, or a value one level down.
  void container_begin(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else {
      container_value();
    }
    ++depth_;
  }
  // A double, boolean or null: wrong for each of the four (with a top-level scalar, the
  // missing object is caught at the end).
  void scalar_value() {
    if (depth_ == 1 && take_slot() != Member::other) fits_ = false;
  }

  void append_string(string_view part) {
    std::string* target = nullptr;
    switch (string_slot_) {
      case Member::runner_name:
        target = &result_.runner_name;
        break;
      case Member::specification:
        target = &result_.specification;
        break;
      case Member::config:
        target = &result_.config;
        break;
      default:
        return;
    }
    target->append(part.data(), part.size());
  }

  std::size_t depth_ = 0;
  Top top_ = Top::none;
  std::size_t array_index_ = 0;
  Member slot_ = Member::other;
  Member string_slot_ = Member::other;
  bool in_string_ = false;
  bool in_number_ = false;
  bool number_negative_ = false;
  std::array<bool, 4> seen_{};
  bool fits_ = true;
  std::string key_;
  LaunchJobJson result_;
};

boost::json::parse_options parse_options() {
  boost::json::parse_options options;
  // Nesting costs this reader nothing (it keeps no tree), but the limit is what other JSON
  // readers allow.
  options.max_depth = 128;
  return options;
}

}  // namespace

LaunchBody parse_launch_body(std::string_view body) {
  boost::json::basic_parser<LaunchBodyHandler> parser(parse_options());
  error_code ec;
  // more = false: the body is complete. The parser stops after the first complete value and
  // leaves whatever follows unread.
  const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return JsonSyntaxError{fmt::format("{} at byte {}", ec.message(), consumed)};
  return parser.handler().take_result();
}

nimbrel::runner::LaunchJobRequest to_launch_request(LaunchJobJson&& json) {
  nimbrel::runner::LaunchJobRequest request;
  auto* job = request.mutable_job();
  job->set_runner_name(std::move(json.runner_name));
  job->set_job_id(json.job_id);
  request.set_specification(std::move(json.specification));
  request.set_config(std::move(json.config));
  return request;
}

}  // namespace nprh
