#pragma once
// One REST daemon shared by every test of a suite, for tests that leave its registry as they
// found it: started before the suite's first test, and expected to exit 0 at SIGTERM after its
// last. A suite derives its fixture from RestDaemonSuite and reaches the daemon as daemon_.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "support/daemon.hpp"

namespace nprh::test {

class RestDaemonSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Daemon::Options options;
    options.http1 = true;
    daemon_ = std::make_unique<Daemon>(std::move(options));
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(daemon_->terminate(), 0);
    daemon_.reset();
  }
  static inline std::unique_ptr<Daemon> daemon_;
};

}  // namespace nprh::test
