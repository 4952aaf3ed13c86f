// The runner of the benchmark's many running jobs: it ignores its arguments, waits for SIGTERM
// and exits with status 0. Statically linked, so that ten thousand of them start without the
// dynamic loader's work.
#include <signal.h>

int main() {
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  // Blocked, so that SIGTERM waits for sigwait instead of ending the process by its default.
  if (sigprocmask(SIG_BLOCK, &terminate, nullptr) != 0) return 1;
  int received = 0;
  while (sigwait(&terminate, &received) != 0) {
  }
  return 0;
}
