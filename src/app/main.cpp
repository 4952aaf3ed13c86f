// Entry: signals, configuration, logging, one front end, drain, exit status.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/command_line.hpp"
#include "app/front_end.hpp"
#include "app/memory_return.hpp"
#include "app/runtime.hpp"
#include "app/systemd_notify.hpp"
#include "common/config.hpp"
#include "common/os_error.hpp"
#include "common/shutdown_token.hpp"
#include "common/socket_address.hpp"
#include "common/version.hpp"
#include "grpc/proto_decode.hpp"
#include "http1/metrics_server.hpp"
#include "log/log.hpp"
#include "metrics/counts.hpp"
#include "net/listener.hpp"
#include "service/process.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define NPRH_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NPRH_LEAK_CHECK 1
#endif
#ifdef NPRH_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace nprh {
namespace {

boost::asio::signal_set* g_termination_watcher = nullptr;

// An exception that escaped a thread, or any other call of std::terminate: report it the way
// every other failure is reported, instead of aborting with a core dump.
[[noreturn]] void report_termination() {
  std::string what = "terminated";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  std::fprintf(stderr, "Error: %s\n", what.c_str());
  (void)log::flush_for(std::chrono::seconds(1));
  std::_Exit(1);
}

void set_signal_action(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

// Started with standard input, output or error closed, the daemon would hand that number to
// the first descriptor it opens (the runtime's own event descriptors): its log lines would go
// there, and every runner child would inherit it as its standard stream. /dev/null takes the
// place instead. Descriptors come lowest first, so each open fills the one just found closed.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
}

// Large blocks (a burst of log lines waiting for the output, a request message of megabytes)
// get mappings of their own and go back to the system when freed. Left to itself, the
// allocator raises this threshold after the first such block is freed, and later ones stay
// in the heap for the rest of the run: the resident set after a load doubles, and the exit
// takes that much longer to tear it down.
void return_large_blocks_to_the_system() {
  constexpr int kOwnMappingBytes = 128 * 1024;  // the allocator's initial threshold
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void log_info(std::string_view message) {
  log::event(log::Level::info, log::kTargetMain, message);
}

// Joins the workers before the front end they may still be running is destroyed.
struct StopRuntimeFirst {
  Runtime& runtime;
  ~StopRuntimeFirst() { runtime.stop(); }
};

// Once the drain and the children's grace are over and the workers have left their contexts,
// nothing is left to do but write the last lines: the objects still alive (the front end, the
// runtime, the memory-return thread, the libraries' statics) hold only memory and descriptors,
// which the kernel takes back at once. Tearing them down one by one, with the thread wake-ups and
// the first run of every destructor's code, would double the time from SIGTERM to exit.
[[noreturn]] void exit_after_drain(int status) {
  log::flush();
  (void)std::fflush(nullptr);
#ifdef NPRH_LEAK_CHECK
  // What the exit handlers would have checked; what is still alive is reachable from here.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

// Binds the metrics address, if one is given, and serves it from then on. Returns 0, or the
// exit status after writing the failure to standard error (the same in both modes).
int start_metrics(const Config& config, net::Listener::Contexts contexts,
                  const ShutdownToken& shutdown_token) {
  if (!config.metrics_address) return 0;
  const auto& address = *config.metrics_address;
  auto opened = net::Listener::open(contexts.front()->get_executor(), address);
  if (!opened) {
    std::fprintf(stderr, "Error: error binding the metrics address %s: %s\n",
                 format_endpoint(address).c_str(), os_error_text(opened.error()).c_str());
    return 1;
  }
  log_info(fmt::format("Serving metrics on {}", format_endpoint(address)));
  http1::start_metrics_server(*std::move(opened), *contexts.front(), shutdown_token);
  return 0;
}

// Binds the chosen front end (and the metrics address), announces readiness, serves it until it
// has drained, gives the children their grace and ends the process with the front end's status.
// Returns only a failure to bind: the exit status after writing it to standard error.
int serve_front_end(Runtime& runtime, bool http1, const std::shared_ptr<const Config>& config,
                    const std::shared_ptr<tls::ServerTls>& tls,
                    const ShutdownToken& shutdown_token) {
  const auto contexts = runtime.contexts();
  const auto front_end = http1 ? make_rest_front_end(config, tls, shutdown_token, contexts)
                               : make_grpc_front_end(config, tls, shutdown_token, contexts);
  StopRuntimeFirst stop_first{runtime};
  log_info(fmt::format("Nimbrel PAAS Runner starting {}, binding to {}", front_end->protocol(),
                       format_endpoint(config->listen_address)));
  if (tls) log::event(log::Level::info, log::kTargetNet, tls->start_line());
  if (const int status = front_end->bind(); status != 0) return status;
  if (const int status = start_metrics(*config, contexts, shutdown_token); status != 0) {
    return status;
  }
  if (tls) tls->watch(contexts.front()->get_executor(), shutdown_token);
  notify_ready();
  const int status = front_end->serve();
  if (status == 0) front_end->service().wait_for_children();
  runtime.stop_for_exit();
  exit_after_drain(status);
}

int run(Runtime& runtime, int argc, char** argv) {
  CliArgs args = parse_command_line(argc, argv);
  const bool http1 = args.http1;
  auto config = std::make_shared<const Config>(build_config(std::move(args)));
  // Before any other thread, so that every figure counts from the start.
  if (config->metrics_address) metrics::enable();
  const auto tls = build_tls(*config, http1);

  if (auto tracing = log::setup_tracing(); !tracing) {
    std::fprintf(stderr, "setting default subscriber failed: %s\n",
                 tracing.error().message.c_str());
    return 101;
  }
  // The workers start only now, so that the exits of the command line and the configuration
  // above leave no thread behind.
  if (auto started = runtime.start(); !started) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", started.error().message().c_str());
    return 101;
  }
  log_info(fmt::format("Nimbrel PAAS Runner helper starting, version {}", kVersion));

  ShutdownToken shutdown_token;
  shutdown_token.on_cancel([] { notify_stopping(); });

  // From here on SIGTERM only cancels the token: once, whenever it comes (a SIGTERM before the
  // server runs is remembered by the token). Later ones stay pending in the set, unanswered.
  // The watcher is never destroyed: destroying it would restore SIGTERM's default action, and
  // a late SIGTERM would then turn a finished drain into a kill while the process exits.
  g_termination_watcher = new boost::asio::signal_set(*runtime.contexts().front());
  boost::system::error_code ec;
  g_termination_watcher->add(SIGTERM, ec);
  if (ec) {
    std::fprintf(stderr, "Error: cannot watch for SIGTERM: %s\n", os_error_text(ec).c_str());
    return 1;
  }
  g_termination_watcher->async_wait([shutdown_token](const boost::system::error_code& error, int) {
    if (!error) shutdown_token.cancel();
  });
  std::optional<MemoryReturn> memory_return;
  try {
    memory_return.emplace([&runtime] {
      for (auto* context : runtime.contexts())
        boost::asio::post(*context, [] { MemoryReturn::give_back_thread_heap(); });
    });
  } catch (const std::system_error&) {
    // Without it the daemon serves as well, keeping what a burst made it take.
  }
  return serve_front_end(runtime, http1, config, tls, shutdown_token);
}

}  // namespace
}  // namespace nprh

int main(int argc, char** argv) {
  using namespace nprh;
  open_missing_standard_streams();
  std::set_terminate(report_termination);
  // Writing to a closed connection must give an error, not end the process.
  set_signal_action(SIGPIPE, SIG_IGN);
  // Inherited as ignored (exec keeps it so), it would let the kernel reap the runners itself:
  // their exit statuses would be lost to the wait for them.
  set_signal_action(SIGCHLD, SIG_DFL);
  silence_protobuf_logging();
  // Before any thread: every running job holds a descriptor, and runners get the limit back.
  raise_descriptor_limit();
  return_large_blocks_to_the_system();

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  try {
    return run(*runtime, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: unknown exception\n");
  }
  runtime->stop();
  log::flush();
  return 1;
}
