#pragma once
// The asynchronous runtime: one io_context per processor the daemon may use, each run by a
// worker thread of its own. A connection lives on one context from accept to close, so that
// its requests never change threads; what belongs to no connection (the accept loop, the
// SIGTERM watcher) runs on the first. Stopping joins every worker; the contexts outlive the
// workers and everything built on them.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace nprh {

class Runtime {
 public:
  // Throws std::system_error when a context cannot be created.
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // stops and joins, if start() ran

  // Starts the workers; the error of the thread that could not be created.
  [[nodiscard]] boost::system::result<void> start();

  // Lets pending work go unfinished: the workers return and are joined. Idempotent.
  void stop();

  // As stop(), but returns once every worker has left its context, without waiting for the
  // threads to end: for a process about to exit, which ends them with itself.
  void stop_for_exit();

  // One per worker, at least one; the first is the one for work of no connection.
  [[nodiscard]] std::span<boost::asio::io_context* const> contexts() const noexcept {
    return context_pointers_;
  }

 private:
  void stop_contexts();

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::io_context*> context_pointers_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> workers_;
  // Workers that have left their context.
  std::atomic<std::size_t> returned_{0};
};

// Processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] unsigned usable_processors() noexcept;

}  // namespace nprh
