#pragma once
// Readiness and stop notification for a systemd unit of Type=notify: one datagram each to the
// socket that NOTIFY_SOCKET names (a path, or an abstract name starting with '@'). Without it,
// or when the datagram cannot be sent, these do nothing and print nothing.

namespace nprh {

// Once the listener is bound.
void notify_ready() noexcept;
// When the drain starts.
void notify_stopping() noexcept;

}  // namespace nprh
