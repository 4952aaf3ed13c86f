#pragma once
// Readiness and stop notification for a systemd unit of Type=notify. Without NOTIFY_SOCKET in
// the environment these do nothing and print nothing.

namespace nprh {

// Once the listener is bound.
void notify_ready() noexcept;
// When the drain starts.
void notify_stopping() noexcept;

}  // namespace nprh
