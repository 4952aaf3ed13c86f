/*
 * Makes a coordinator's four calls through the generated blocking gRPC stub and reduces each
 * result to an Answer. Each call fills its request, has prepare set up a fresh ClientContext, and
 * passes the returned status through from; can_take_job and job_status then copy their fields out
 * of the response. The channel made in the constructor serves all calls of one object.
 */
#include <grpcpp/grpcpp.h>

#include <chrono>

#include "calls.hpp"
#include "nimbrel_runner.grpc.pb.h"

namespace nprh::bench {
namespace {

using nimbrel::runner::PAASResourceRunner;

class GrpcCalls final : public Calls {
 public:
  GrpcCalls(const std::string& address, const std::string& token)
      : authorization_("Bearer " + token) {
    grpc::ChannelArguments arguments;
    // gRPC's default backoff starts at about a second; from 1 ms, capped at 5 ms, a waiting call
    // gets through soon after the server begins to listen.
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5);
    stub_ = PAASResourceRunner::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
  }

  Answer can_take_job() override {
    nimbrel::runner::CanTakeJobRequest request;
    nimbrel::runner::CanTakeJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    Answer answer = from(stub_->CanTakeJob(&context, request, &response));
    answer.can_take = response.can_take();
    return answer;
  }

  Answer launch_job(const std::string& runner, std::uint64_t id, const std::string& specification,
                    const std::string& config) override {
    nimbrel::runner::LaunchJobRequest request;
    request.mutable_job()->set_runner_name(runner);
    request.mutable_job()->set_job_id(id);
    request.set_specification(specification);
    request.set_config(config);
    nimbrel::runner::LaunchJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    return from(stub_->LaunchJob(&context, request, &response));
  }

  Answer job_status(const std::string& runner, std::uint64_t id) override {
    nimbrel::runner::PaasResourceJobStatus response;
    grpc::ClientContext context;
    prepare(context);
    Answer answer = from(stub_->JobStatus(&context, job(runner, id), &response));
    // After a failed call the response still holds its defaults, which replace the -1 of
    // Answer::exit_code, so these two fields mean something only when code is 0.
    answer.running = response.running();
    answer.exit_code = response.exit_code();
    return answer;
  }

  Answer forget_job(const std::string& runner, std::uint64_t id) override {
    nimbrel::runner::ForgetJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    return from(stub_->ForgetJob(&context, job(runner, id), &response));
  }

 private:
  static nimbrel::runner::Job job(const std::string& runner, std::uint64_t id) {
    nimbrel::runner::Job job;
    job.set_runner_name(runner);
    job.set_job_id(id);
    return job;
  }

  void prepare(grpc::ClientContext& context) const {
    context.AddMetadata("authorization", authorization_);
    // Queues the call while the channel is still connecting instead of failing it with
    // UNAVAILABLE; the deadline, counted from here, ends that wait after 20 seconds.
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  static Answer from(const grpc::Status& status) {
    Answer answer;
    // UNAVAILABLE and DEADLINE_EXCEEDED come from the channel here, not from the daemon.
    answer.transport_ok = status.error_code() != grpc::StatusCode::UNAVAILABLE &&
                          status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED;
    // A NOT_FOUND from the daemon gives transport_ok true and code 5; an unreachable server gives
    // false and code 14.
    answer.code = status.error_code();
    answer.message = status.error_message();
    return answer;
  }

  std::string authorization_;
  std::unique_ptr<PAASResourceRunner::Stub> stub_;
};

}  // namespace

std::unique_ptr<Calls> grpc_calls(const std::string& address, const std::string& token) {
  return std::make_unique<GrpcCalls>(address, token);
}

}  // namespace nprh::bench
