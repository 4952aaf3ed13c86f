#include "app/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/steady_timer.hpp>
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

Runtime::Runtime() {
  const unsigned threads = usable_processors();
  contexts_.reserve(threads);
  context_pointers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context; other threads still post to it (completions of the
    // blocking pool, the drain), which the hint keeps locked.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    context_pointers_.push_back(contexts_.back().get());
    // Its reactor (the epoll, event and timer descriptors) is made now, as the first timer
    // makes it: the daemon's descriptors then stay as they are when connections first reach
    // each thread.
    boost::asio::steady_timer make_reactor(*contexts_.back());
  }
}

Runtime::~Runtime() {
  stop();
}

boost::system::result<void> Runtime::start() {
  work_.reserve(contexts_.size());
  for (const auto& context : contexts_) work_.push_back(boost::asio::make_work_guard(*context));
  try {
    workers_.reserve(contexts_.size());
    for (const auto& context : contexts_) {
      workers_.emplace_back([this, &context = *context] {
        ::pthread_setname_np(::pthread_self(), "nprh-worker");
        // Handlers do not throw; should one, the terminate handler reports it and ends the
        // process rather than leaving a worker silently gone.
        context.run();
        returned_.fetch_add(1, std::memory_order_release);
        returned_.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    stop();
    return boost::system::error_code(e.code().value(), boost::system::generic_category());
  }
  return {};
}

void Runtime::stop() {
  stop_contexts();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void Runtime::stop_for_exit() {
  stop_contexts();
  for (auto left = returned_.load(std::memory_order_acquire); left < workers_.size();
       left = returned_.load(std::memory_order_acquire)) {
    returned_.wait(left, std::memory_order_acquire);
  }
}

void Runtime::stop_contexts() {
  work_.clear();
  for (const auto& context : contexts_) context->stop();
}

}  // namespace nprh
