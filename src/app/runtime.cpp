#include "app/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <system_error>

namespace nprh {

unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

Runtime::Runtime() : threads_(usable_processors()), context_(static_cast<int>(threads_)) {}

Runtime::~Runtime() {
  stop();
}

std::string Runtime::start() {
  work_.emplace(context_.get_executor());
  try {
    workers_.reserve(threads_);
    for (unsigned i = 0; i < threads_; ++i) {
      workers_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "nprh-worker");
        // Handlers do not throw; should one, the terminate handler reports it and ends the
        // process rather than leaving a worker silently gone.
        context_.run();
      });
    }
  } catch (const std::system_error& e) {
    stop();
    return e.what();
  }
  return {};
}

void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace nprh
