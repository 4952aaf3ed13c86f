/*
 * Redirects the gRPC core's log into this program's own, through a callback that maps the severity
 * and flattens the text to one line.
 */
#include "grpc_core_log.hpp"

#include <grpc/support/log.h>

#include <string>
#include <string_view>

#include "log.hpp"

namespace nprh {
namespace {

constexpr std::string_view kTargetGrpc = "grpc";

void log_core_line(gpr_log_func_args* args) {
  log::Level level = log::Level::info;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      // Debug lines are dropped here too, whatever verbosity the core is set to.
      return;
    case GPR_LOG_SEVERITY_INFO:
      level = log::Level::info;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = log::Level::error;
      break;
  }
  // The core's errors span several lines; ours is one line per event.
  std::string message = args->message != nullptr ? args->message : "";
  // Each line-end byte becomes one space, so "a\r\nb" is logged with two spaces between a and b.
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  log::event(level, kTargetGrpc, message);
}

}  // namespace

void route_grpc_core_logging() noexcept {
  gpr_set_log_function(log_core_line);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
}

}  // namespace nprh
