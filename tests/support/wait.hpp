#pragma once
// Waiting in tests without sleeping as synchronisation: a condition is polled at a short
// interval until it holds or a deadline passes, so that a fault fails the test instead of
// hanging it.

#include <chrono>
#include <functional>

namespace nprh::test {

// Polls `condition` until it holds or `timeout` has passed; true when it held. The condition
// is checked at least once, even with a timeout of zero.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace nprh::test
