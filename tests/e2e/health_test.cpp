// The standard health service against the real binary, through grpc++'s own client.
#include <gtest/gtest.h>

#include <string>

#include "e2e/grpc_client.hpp"
#include "support/daemon.hpp"

namespace nprh::test {
namespace {

TEST(Health, StockClientChecksWithoutTheToken) {
  Daemon daemon;
  GrpcClient client(daemon.address());
  const std::string runner = "nimbrel.runner.PAASResourceRunner";
  const auto serving =
      client.raw("/grpc.health.v1.Health/Check",
                 std::string{'\x0a', static_cast<char>(runner.size())} + runner, {});
  EXPECT_EQ(serving.code, grpc::StatusCode::OK) << serving.message;
  EXPECT_EQ(serving.body, std::string("\x08\x01", 2));
  const auto unknown = client.raw("/grpc.health.v1.Health/Check", "\x0a\x01x", {});
  EXPECT_EQ(unknown.code, grpc::StatusCode::NOT_FOUND);
  client.disconnect();
  const auto before = daemon.process().stdout_text();
  ASSERT_EQ(daemon.terminate(), 0);
  // The shutdown adds nothing of the daemon's own, and the calls added nothing either.
  EXPECT_EQ(daemon.process().stdout_text().find("Health"), std::string::npos)
      << daemon.process().stdout_text();
  EXPECT_EQ(before.find("grpc.health"), std::string::npos) << before;
}

}  // namespace
}  // namespace nprh::test
