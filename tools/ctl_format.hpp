#pragma once
// What nimbrel-paas-ctl prints: results as one line of JSON in the shapes of the REST
// interface, errors as "<CODE_NAME>: <message>", and the HTTP-status-to-code mapping of
// REST answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/status.hpp"
#include "common/status_names.hpp"

namespace nprh::ctl {

// The result of one call, whichever interface answered it.
struct CanTakeAnswer {
  bool can_take = false;
};
struct LaunchAnswer {};
struct StatusAnswer {
  bool running = false;
  std::int32_t exit_code = 0;
};
struct ForgetAnswer {
  std::optional<bool> found;  // gRPC tells whether the job was known; REST does not
};
using Answer = std::variant<CanTakeAnswer, LaunchAnswer, StatusAnswer, ForgetAnswer>;

[[nodiscard]] std::string answer_json(const Answer& answer);

[[nodiscard]] std::string can_take_json(bool can_take);
[[nodiscard]] std::string launch_json();
[[nodiscard]] std::string status_json(bool running, std::int32_t exit_code);
// gRPC tells whether the job was known; the REST interface does not (nullopt).
[[nodiscard]] std::string forget_json(std::optional<bool> found);

// "NOT_FOUND: No such job"; the code name alone for an empty message.
[[nodiscard]] std::string error_line(const Status& status);

}  // namespace nprh::ctl
