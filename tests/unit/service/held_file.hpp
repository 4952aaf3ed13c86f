#pragma once
// A file-step gate for unit tests: it holds the write step of chosen job files, as a stalled
// disk would, until the test lets launches through one at a time or all at once, and counts
// the launches that reached it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/job_files.hpp"

namespace nprh::test {

// `holds` picks the final paths whose write step waits.
class HeldFile {
 public:
  explicit HeldFile(std::function<bool(const std::string& path)> holds)
      : state_(std::make_shared<State>()) {
    state_->holds = std::move(holds);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // Whatever the test's outcome, nothing stays held: the service's threads must end.
  ~HeldFile() { release_all(); }

  [[nodiscard]] FileStepGate gate() const {
    return [state = state_](FileError::Step step, const std::string& path) {
      if (step != FileError::Step::write || !state->holds(path)) return boost::system::error_code();
      std::unique_lock lock(state->mutex);
      ++state->arrived;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->passes > 0 || state->open; });
      if (state->passes > 0) --state->passes;
      return boost::system::error_code();
    };
  }

  // True once `count` launches in all have reached the held step.
  bool arrived(int count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return state_->arrived >= count; });
  }
  int arrivals() {
    std::lock_guard lock(state_->mutex);
    return state_->arrived;
  }
  void release_one() {
    std::lock_guard lock(state_->mutex);
    ++state_->passes;
    state_->changed.notify_all();
  }
  void release_all() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::function<bool(const std::string&)> holds;
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int passes = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nprh::test
