#include "grpc/core_log.hpp"

#include <grpc/support/log.h>

#include <string>
#include <string_view>

#include "log/log.hpp"

namespace nprh {
namespace {

constexpr std::string_view kTargetGrpc = "grpc";

void log_core_line(gpr_log_func_args* args) {
  // The core's DEBUG and INFO lines ("grpc epoll fd: 8") describe its internals, not the
  // service.
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
  // The core's errors span several lines; ours is one line per event.
  std::string message = args->message != nullptr ? args->message : "";
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  log::event(log::Level::error, kTargetGrpc, message);
}

}  // namespace

void route_grpc_core_logging() noexcept {
  gpr_set_log_function(log_core_line);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
}

}  // namespace nprh
