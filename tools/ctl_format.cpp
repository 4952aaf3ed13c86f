#include "ctl_format.hpp"

#include <fmt/format.h>

namespace nprh::ctl {

std::string can_take_json(bool can_take) {
  return can_take ? "true" : "false";
}

std::string launch_json() {
  return "{}";
}

std::string status_json(bool running, std::int32_t exit_code) {
  // Doubled braces are literal ones to fmt; 0 and true give {"exit_code":0,"running":true}.
  return fmt::format(R"({{"exit_code":{},"running":{}}})", exit_code, running);
}

std::string forget_json(std::optional<bool> found) {
  if (!found) return "{}";
  return fmt::format(R"({{"found":{}}})", *found);
}

std::string answer_json(const Answer& answer) {
  struct Formatter {
    std::string operator()(const CanTakeAnswer& a) const { return can_take_json(a.can_take); }
    std::string operator()(const LaunchAnswer&) const { return launch_json(); }
    std::string operator()(const StatusAnswer& a) const {
      return status_json(a.running, a.exit_code);
    }
    std::string operator()(const ForgetAnswer& a) const { return forget_json(a.found); }
  };
  // An answer type added to the variant without an overload in Formatter does not compile.
  return std::visit(Formatter{}, answer);
}

std::string error_line(const Status& status) {
  const auto name = status_code_name(status.code);
  if (status.message.empty()) return std::string(name);
  return fmt::format("{}: {}", name, status.message);
}

}  // namespace nprh::ctl
