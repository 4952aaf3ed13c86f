// nimbrel-paas-ctl: the operators' client. Parses the command line, reads the token and the
// launch files, makes one call (or, waiting, polls the job until it has ended) and prints its
// result or its error.
#include <fmt/format.h>

#include <boost/system/result.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/config.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "ctl_args.hpp"
#include "ctl_call.hpp"
#include "ctl_format.hpp"
#include "ctl_peer.hpp"
#include "ctl_wait.hpp"

namespace {

using namespace nprh::ctl;

// The probe after a failed call: a daemon on loopback or a near network answers at once.
constexpr std::chrono::seconds kProbeLimit{3};

int refuse(std::string_view message) {
  fmt::print(stderr, "nimbrel-paas-ctl: {}\n", message);
  return kExitNotSent;
}

// The error line; when the call failed in its transport (a port of the other mode gives an
// answer in the wrong protocol, which both transports report as UNAVAILABLE), a second line
// saying which mode the port seems to speak.
void report_failure(const nprh::Status& error, const CtlArgs& args) {
  fmt::print(stderr, "{}\n", error_line(error));
  if (error.code != nprh::StatusCode::unavailable && error.code != nprh::StatusCode::unknown)
    return;
  // A TLS port closes a plaintext request unanswered, as some HTTP/2 servers do: it is asked in
  // TLS first.
  const PeerProtocol peer = probe_tls(args.address, kProbeLimit)
                                ? PeerProtocol::tls
                                : probe_protocol(args.address, kProbeLimit);
  const std::string hint = wrong_mode_hint(args, peer);
  if (!hint.empty()) fmt::print(stderr, "{}\n", hint);
}

// The whole file, byte for byte; the daemon writes it out verbatim.
boost::system::result<std::string> read_file(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in.bad()) return std::move(buffer).str();
  }
  return nprh::system_error_code(errno != 0 ? errno : EIO);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  auto parsed = parse_ctl_args(arguments);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    fmt::print("{}", help_text());
    return 0;
  }
  if (std::holds_alternative<VersionRequested>(parsed)) {
    fmt::print("nimbrel-paas-ctl {}\n", nprh::kVersion);
    return 0;
  }
  if (auto* usage = std::get_if<UsageError>(&parsed)) {
    fmt::print(stderr, "nimbrel-paas-ctl: {}\nTry 'nimbrel-paas-ctl --help'.\n", usage->message);
    return kExitNotSent;
  }

  CallRequest request{std::get<CtlArgs>(std::move(parsed)), {}, {}, {}};
  const char* token = std::getenv(nprh::kTokenVariable);
  if (token == nullptr) return refuse(fmt::format("{} is not set", nprh::kTokenVariable));
  request.token = token;

  if (request.args.command == Command::launch) {
    // Both texts travel as protocol strings, which must be UTF-8; refusing here names the file
    // instead of leaving the daemon to report a decoding failure.
    for (auto [path, contents] :
         {std::pair{&request.args.specification_file, &request.specification},
          std::pair{&request.args.config_file, &request.config}}) {
      auto read = read_file(*path);
      if (!read) {
        return refuse(fmt::format("cannot read {}: {}", *path, nprh::os_error_text(read.error())));
      }
      *contents = std::move(read).value();
      if (!nprh::is_valid_utf8(*contents)) return refuse(*path + " is not valid UTF-8");
    }
  }

  if (request.args.tls) {
    std::string ca_file = request.args.tls_ca_file.empty() ? std::string(kSystemTrustStore)
                                                           : request.args.tls_ca_file;
    for (auto [path, contents] :
         {std::pair{&ca_file, &request.tls_ca_pem},
          std::pair{&request.args.tls_certificate, &request.tls_certificate_pem},
          std::pair{&request.args.tls_private_key, &request.tls_private_key_pem}}) {
      if (path->empty()) continue;
      auto read = read_file(*path);
      if (!read) {
        return refuse(fmt::format("cannot read {}: {}", *path, nprh::os_error_text(read.error())));
      }
      *contents = std::move(read).value();
    }
  }

  const Call call = request.args.http1 ? Call(call_rest) : Call(call_grpc);
  if (request.args.command != Command::wait) {
    auto outcome = call(request);
    if (!outcome) {
      report_failure(outcome.error(), request.args);
      return kExitCallFailed;
    }
    if (!request.args.wait) {
      fmt::print("{}\n", answer_json(outcome.value()));
      return kExitSuccess;
    }
  }

  // The wait command, or a launch with --wait that has been accepted.
  const CtlArgs args = request.args;
  const WaitOutcome waited = wait_for_job(call, std::move(request));
  if (waited.last_status) fmt::print("{}\n", answer_json(*waited.last_status));
  if (waited.error) {
    std::fflush(stdout);
    if (waited.exit_status == kExitCallFailed) {
      report_failure(*waited.error, args);
    } else {
      fmt::print(stderr, "{}\n", error_line(*waited.error));
    }
  }
  return waited.exit_status;
}
