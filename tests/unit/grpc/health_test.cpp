#include "grpc/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nprh {
namespace {

std::string request_for(std::string_view service) {
  return std::string{'\x0a', static_cast<char>(service.size())} + std::string(service);
}

TEST(Health, CheckAnswersTheDaemonsTwoNamesAndRefusesOthers) {
  const std::string runner = "nimbrel.runner.PAASResourceRunner";
  struct Case {
    std::string name;
    std::string message;
    bool draining;
    std::optional<std::string> response;  // nullopt: refused with `code`
    StatusCode code;
  };
  const std::vector<Case> cases{
      {"empty request", "", false, std::string("\x08\x01"), StatusCode::ok},
      {"empty name", request_for(""), false, std::string("\x08\x01"), StatusCode::ok},
      {"runner service", request_for(runner), false, std::string("\x08\x01"), StatusCode::ok},
      {"runner service, draining", request_for(runner), true, std::string("\x08\x02"),
       StatusCode::ok},
      {"unknown field skipped", request_for("") + "\x10\x07", false, std::string("\x08\x01"),
       StatusCode::ok},
      {"the last name counts", request_for("x") + request_for(runner), false,
       std::string("\x08\x01"), StatusCode::ok},
      {"other name", request_for("grpc.health.v1.Health"), false, std::nullopt,
       StatusCode::not_found},
      {"prefix of the name", request_for("nimbrel.runner"), false, std::nullopt,
       StatusCode::not_found},
      {"name with wrong wire type", "\x08\x01", false, std::nullopt, StatusCode::internal},
      {"name not UTF-8", request_for("\xff"), false, std::nullopt, StatusCode::internal},
      {"truncated",
       "\x0a\x05"
       "ab",
       false, std::nullopt, StatusCode::internal},
  };
  for (const auto& c : cases) {
    const auto answer = answer_health_check(c.message, c.draining);
    if (c.response) {
      ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().message;
      EXPECT_EQ(answer.value(), *c.response) << c.name;
    } else {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_EQ(answer.error().code, c.code) << c.name << ": " << answer.error().message;
    }
  }
  EXPECT_EQ(answer_health_check(request_for("x"), false).error().message, "service name unknown");
  EXPECT_EQ(answer_health_check("\x08\x01", false).error().message,
            "failed to decode Protobuf message: HealthCheckRequest.service: invalid wire type: "
            "Varint (expected LengthDelimited)");
}

TEST(Health, OnlyTheTwoMethodsOfTheStandardService) {
  EXPECT_EQ(health_method_for_path("/grpc.health.v1.Health/Check"), HealthMethod::check);
  EXPECT_EQ(health_method_for_path("/grpc.health.v1.Health/Watch"), HealthMethod::watch);
  for (const char* other : {"/grpc.health.v1.Health/List", "/grpc.health.v1.Health/check",
                            "/grpc.health.v1.Health/Check/", "grpc.health.v1.Health/Check", ""}) {
    EXPECT_FALSE(health_method_for_path(other)) << other;
  }
  EXPECT_EQ(health_response(ServingStatus::service_unknown), std::string("\x08\x03"));
  EXPECT_EQ(health_response(ServingStatus::unknown), "");
}

}  // namespace
}  // namespace nprh
