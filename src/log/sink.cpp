#include "log/sink.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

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
      end = batch.rfind('\n', PIPE_BUF - 1);
      end = end == std::string_view::npos ? batch.find('\n', PIPE_BUF) : end;
      end = end == std::string_view::npos ? batch.size() : end + 1;
    }
    write_all(fd, batch.substr(0, end));
    batch.remove_prefix(end);
  }
}

}  // namespace

Sink::Sink(int fd) : fd_(fd) {
  std::thread([this] { run(); }).detach();
}

void Sink::append(std::string_view lines) {
  std::unique_lock lock(mutex_);
  written_.wait(lock, [&] { return pending_.size() < kMaxPending; });
  pending_.append(lines);
  if (writer_waiting_ || (lingering_ && pending_.size() >= kBatchBytes)) {
    writer_waiting_ = false;
    wake_writer_.notify_one();
  }
}

void Sink::flush() {
  std::unique_lock lock(mutex_);
  written_.wait(lock, [&] { return pending_.empty() && !writing_; });
}

bool Sink::flush_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, timeout, [&] { return pending_.empty() && !writing_; });
}

void Sink::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (pending_.empty()) {
      writer_waiting_ = true;
      wake_writer_.wait(lock);
    }
    writer_waiting_ = false;
    // Let the lines of a burst gather for a moment: under load that is one wake-up and one
    // write(2) per millisecond instead of one per line or two. While the writer lingers,
    // appenders wake it only for a full batch.
    if (pending_.size() < kBatchBytes) {
      lingering_ = true;
      wake_writer_.wait_for(lock, kLinger, [&] { return pending_.size() >= kBatchBytes; });
      lingering_ = false;
    }
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();

    write_lines(fd_, batch);
    batch.clear();
    // One burst must not pin its peak size for the rest of the run.
    if (batch.capacity() > (1u << 20)) batch.shrink_to_fit();

    lock.lock();
    writing_ = false;
    written_.notify_all();
  }
}

}  // namespace nprh::log::detail
