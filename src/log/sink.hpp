#pragma once
// Where finished log lines go: threads append whole lines to one pending buffer under a short
// lock, and a writer thread of its own hands everything pending to the descriptor, in writes
// of whole lines of at most PIPE_BUF bytes where the lines allow. A line goes out within a
// millisecond; under load, lines are batched, and the writer wakes by itself while they keep
// coming. Lines never interleave because only the writer writes, and a pipe keeps each such
// write in one piece.
//
// An append never waits for the descriptor: when the pending buffer is full (nobody reads the
// output), lines are dropped and counted, and the writer puts one notice with that count where
// they were missing, as soon as the output has taken what it was given before. The descriptor
// itself stays as it was handed over (blocking or not): other processes share it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace nprh::log::detail {

class Sink {
 public:
  // Most that may wait for the writer; beyond it, appends are dropped.
  static constexpr std::size_t kMaxPending = 8u << 20;

  // One complete line saying that `dropped` lines were left out.
  using DroppedNotice = std::function<std::string(std::uint64_t dropped)>;

  // Starts the writer thread (std::system_error if it cannot). The writer runs for the rest
  // of the process, so a sink must never be destroyed: the daemon's one sink is leaked.
  Sink(int fd, DroppedNotice dropped_notice);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // `lines`: one or more complete lines. Never blocks on the output; false when the lines were
  // dropped because too much is already pending.
  bool append(std::string_view lines);

  // Returns once everything appended before the call has been handed to the descriptor.
  void flush();
  // The same, waiting at most `timeout`; false if it had to give up. Once it has given up, it
  // gives up at once until the writer has finished another write: an exit that flushes twice
  // waits for a stuck output only once.
  bool flush_for(std::chrono::milliseconds timeout);

 private:
  // A thread waiting in flush() or flush_for(), with mutex_ held.
  class FlushWaiting {
   public:
    explicit FlushWaiting(Sink& sink);
    FlushWaiting(const FlushWaiting&) = delete;
    FlushWaiting& operator=(const FlushWaiting&) = delete;
    ~FlushWaiting();

   private:
    Sink& sink_;
  };

  void run();
  // With mutex_ held.
  [[nodiscard]] bool all_written() const;

  // What makes an appender wake a lingering writer before its millisecond is up. Above what a
  // busy daemon logs in a millisecond (about 0.7 MB at 400k gRPC CanTakeJob calls a second):
  // each early wake is a system call on an answering thread and a switch to the writer on its
  // core.
  static constexpr std::size_t kBatchBytes = 1u << 20;
  // Most of a buffer's capacity kept while the writer sleeps.
  static constexpr std::size_t kKeptCapacity = 1u << 20;
  static constexpr int kLockSpins = 100;
  static constexpr std::chrono::microseconds kLinger{1000};
  // Lingers without lines after which the writer sleeps until an append wakes it.
  static constexpr int kQuietTicksBeforeSleep = 20;

  const int fd_;
  const DroppedNotice dropped_notice_;
  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_;
  std::string pending_;
  // Lines left out since the writer last took the pending buffer. Once one is dropped, all
  // are until then, so that the notice marks the one place where lines are missing.
  std::uint64_t dropped_ = 0;
  std::uint64_t batches_written_ = 0;
  std::uint64_t gave_up_at_batch_ = UINT64_MAX;
  bool writing_ = false;
  bool writer_waiting_ = false;  // only then does an append need to wake it
  bool lingering_ = false;       // gathering a batch: wake it only for a full one
  int flushes_waiting_ = 0;      // threads in flush(): write at once
};

}  // namespace nprh::log::detail
