#pragma once
// Where finished log lines go: threads append whole lines to one pending buffer under a short
// lock, and a writer thread of its own hands everything pending to the descriptor, in writes
// of whole lines of at most PIPE_BUF bytes where the lines allow. A line goes out within a
// millisecond; under load, lines are batched. Lines never interleave because only the writer
// writes, and a pipe keeps each such write in one piece.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace nprh::log::detail {

class Sink {
 public:
  // Starts the writer thread (std::system_error if it cannot). The writer runs for the rest
  // of the process, so a sink must never be destroyed: the daemon's one sink is leaked.
  explicit Sink(int fd);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // `lines`: one or more complete lines. Blocks only while too much is already pending, so a
  // stalled reader bounds memory instead of growing it.
  void append(std::string_view lines);

  // Returns once everything appended before the call has been handed to the descriptor.
  void flush();
  // The same, waiting at most `timeout`; false if it had to give up.
  bool flush_for(std::chrono::milliseconds timeout);

 private:
  void run();

  static constexpr std::size_t kMaxPending = 8u << 20;
  static constexpr std::size_t kBatchBytes = 64u << 10;
  static constexpr std::chrono::microseconds kLinger{1000};

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_;
  std::string pending_;
  bool writing_ = false;
  bool writer_waiting_ = false;  // only then does an append need to wake it
  bool lingering_ = false;       // gathering a batch: wake it only for a full one
};

}  // namespace nprh::log::detail
