#pragma once
// One run of nimbrel-paas-ctl with the test token, its output captured.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/daemon.hpp"

namespace nprh::test {

struct CtlRun {
  std::optional<int> exit_status;
  std::string out;
  std::string err;
};

inline CtlRun run_ctl(std::vector<std::string> args, std::string_view token = kTestToken) {
  Process ctl(NPRH_CTL_PATH, args, {{"NIMBREL_PAAS_RUNNER_TOKEN", std::string(token)}});
  auto status = ctl.wait_exit(40s);
  return {status, ctl.stdout_text(), ctl.stderr_text()};
}

}  // namespace nprh::test
