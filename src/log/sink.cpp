#include "log/sink.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "metrics/counts.hpp"

namespace nprh::log::detail {
namespace {

// Writes all of `bytes`, or gives up on an error that retrying cannot cure (a closed pipe, a
// bad descriptor): there is nowhere left to report it.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Standard output may have been handed to us non-blocking.
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

// Writes whole lines, at most PIPE_BUF bytes a write where the lines allow it: a pipe takes
// such a write in one piece, so a runner writing to the same standard output cannot land in
// the middle of one of our lines.
void write_lines(int fd, std::string_view batch) {
  while (!batch.empty()) {
    std::size_t end = batch.size();
    if (end > PIPE_BUF) {
      // memrchr rather than rfind: this runs for every PIPE_BUF bytes of output, and rfind
      // compares byte by byte.
      const auto* last = static_cast<const char*>(::memrchr(batch.data(), '\n', PIPE_BUF));
      end = last != nullptr ? static_cast<std::size_t>(last - batch.data())
                            : batch.find('\n', PIPE_BUF);
      end = end == std::string_view::npos ? batch.size() : end + 1;
    }
    write_all(fd, batch.substr(0, end));
    batch.remove_prefix(end);
  }
}

}  // namespace

Sink::Sink(int fd, DroppedNotice dropped_notice)
    : fd_(fd), dropped_notice_(std::move(dropped_notice)) {
  std::thread([this] { run(); }).detach();
}

bool Sink::append(std::string_view lines) {
  std::unique_lock lock(mutex_, std::defer_lock);
  // The lock is held for the copy of a line or the writer's swap: a thread that finds it taken
  // tries again for a moment before it sleeps, as the runtime's threads logging at once would
  // otherwise put each other to sleep and wake each other with a system call per line.
  for (int tries = 0; tries < kLockSpins && !lock.try_lock(); ++tries) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (!lock.owns_lock()) lock.lock();
  // Waiting here for room would stop every thread that logs, the ones answering requests and
  // the one that handles SIGTERM included, for as long as nobody reads the output.
  if (dropped_ > 0 || (!pending_.empty() && pending_.size() + lines.size() > kMaxPending)) {
    const auto count = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    dropped_ += count;
    metrics::count_dropped_lines(metrics::DropReason::output_stalled, count);
    return false;
  }
  pending_.append(lines);
  const bool wake = writer_waiting_ || (lingering_ && pending_.size() >= kBatchBytes);
  if (wake) writer_waiting_ = false;
  lock.unlock();
  // After the unlock, so that the writer does not wake only to wait for the lock.
  if (wake) wake_writer_.notify_one();
  return true;
}

bool Sink::all_written() const {
  return pending_.empty() && dropped_ == 0 && !writing_;
}

void Sink::flush() {
  std::unique_lock lock(mutex_);
  if (all_written()) return;
  const FlushWaiting waiting(*this);
  written_.wait(lock, [&] { return all_written(); });
}

bool Sink::flush_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (all_written() || gave_up_at_batch_ == batches_written_) return all_written();
  const FlushWaiting waiting(*this);
  if (written_.wait_for(lock, timeout, [&] { return all_written(); })) return true;
  gave_up_at_batch_ = batches_written_;
  return false;
}

Sink::FlushWaiting::FlushWaiting(Sink& sink) : sink_(sink) {
  // The writer writes at once instead of lingering for more lines.
  ++sink_.flushes_waiting_;
  if (sink_.lingering_) sink_.wake_writer_.notify_one();
}

Sink::FlushWaiting::~FlushWaiting() {
  --sink_.flushes_waiting_;
}

void Sink::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  int quiet_ticks = kQuietTicksBeforeSleep;
  for (;;) {
    if (pending_.empty() && dropped_ == 0 && quiet_ticks >= kQuietTicksBeforeSleep) {
      // A burst's peak size is let go once the output is quiet, not after each of its
      // batches: a buffer given back under load is regrown, with a page fault per page.
      if (batch.capacity() > kKeptCapacity) std::string().swap(batch);
      if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
      writer_waiting_ = true;
      wake_writer_.wait(lock, [&] { return !pending_.empty() || dropped_ > 0; });
      writer_waiting_ = false;
    }
    // Let the lines of a burst gather for a moment: under load that is one write(2) per
    // millisecond instead of one per line or two. While lines keep coming, the writer keeps
    // waking by itself every millisecond, so that the threads that log need not wake it
    // (a system call on their way to answering); it sleeps until woken once its output has
    // been quiet for a while. While it lingers, appenders wake it only for a full batch.
    if (pending_.size() < kBatchBytes && dropped_ == 0 && flushes_waiting_ == 0) {
      lingering_ = true;
      wake_writer_.wait_for(lock, kLinger,
                            [&] { return pending_.size() >= kBatchBytes || flushes_waiting_ > 0; });
      lingering_ = false;
    }
    if (pending_.empty() && dropped_ == 0) {
      ++quiet_ticks;
      continue;
    }
    quiet_ticks = 0;
    batch.swap(pending_);
    // The output has taken everything before this batch: the lines dropped meanwhile were
    // the ones after it.
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    writing_ = true;
    lock.unlock();

    if (dropped > 0) batch += dropped_notice_(dropped);
    write_lines(fd_, batch);
    batch.clear();

    lock.lock();
    writing_ = false;
    ++batches_written_;
    written_.notify_all();
  }
}

}  // namespace nprh::log::detail
