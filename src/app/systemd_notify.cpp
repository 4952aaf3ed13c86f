#include "app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

namespace nprh {

// NOTIFY_SOCKET stays in the environment (unset_environment = 0) so that both notifications
// reach the service manager.
void notify_ready() noexcept {
  (void)sd_notify(0, "READY=1");
}
void notify_stopping() noexcept {
  (void)sd_notify(0, "STOPPING=1");
}

}  // namespace nprh
