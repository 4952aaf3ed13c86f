/*
 * Binds the configured address, then serves on that listener through the derived class's run(),
 * turning a failure of either step into one line on standard error and an exit status.
 */
#include "app/front_end.hpp"

#include <cstdio>
#include <utility>

namespace nprh {

FrontEnd::FrontEnd(std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
                   net::Listener::Contexts contexts, FailureOutput failure_output)
    : config_(std::move(config)),
      shutdown_token_(shutdown_token),
      contexts_(contexts),
      failure_output_(failure_output) {}

int FrontEnd::bind() {
  auto opened = net::Listener::open(contexts_.front()->get_executor(), config_->listen_address);
  if (!opened) return fail(net::bind_error_text(config_->listen_address, opened.error()));
  listener_.emplace(*std::move(opened));
  return 0;
}

int FrontEnd::serve() {
  // Moves the listener out, so this needs a bind() that returned 0 before it and works for one
  // call.
  const auto stop_error = run(*std::move(listener_));
  if (stop_error) return fail(net::accept_stop_text(stop_error));
  return 0;
}

int FrontEnd::fail(const std::string& text) const {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(failure_output_.prefix.size()),
               failure_output_.prefix.data(), text.c_str());
  return failure_output_.exit_status;
}

}  // namespace nprh
