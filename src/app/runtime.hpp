#pragma once
// The asynchronous runtime: one io_context and a pool of worker threads that run it, one per
// processor the daemon may use. Stopping joins every worker; the context outlives the
// workers and everything built on it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nprh {

class Runtime {
 public:
  // Throws std::system_error when the context cannot be created.
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // stops and joins, if start() ran

  // Starts the workers; an error text (empty on success) if the threads cannot be created.
  [[nodiscard]] std::string start();

  // Lets pending work go unfinished: the workers return and are joined. Idempotent.
  void stop();

  [[nodiscard]] boost::asio::io_context& context() noexcept { return context_; }

 private:
  unsigned threads_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] unsigned usable_processors() noexcept;

}  // namespace nprh
