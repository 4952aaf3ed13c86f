// The gRPC side of nimbrel-paas-ctl: the generated stubs on an insecure channel, or with --tls
// on one with grpc++'s TLS credentials.
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "ctl_call.hpp"
#include "ctl_format.hpp"
#include "nimbrel_runner.grpc.pb.h"

namespace nprh::ctl {

namespace {

namespace pb = nimbrel::runner;

// The core's own log lines would break the one-line error on standard error; the call's
// status carries what the operator needs.
void discard_core_log(gpr_log_func_args*) {}

// The number is carried over as it is, so StatusCode must number its values as gRPC does.
Status to_status(const grpc::Status& status) {
  return Status{static_cast<StatusCode>(status.error_code()), status.error_message()};
}

pb::Job job_of(const CtlArgs& args) {
  pb::Job job;
  job.set_runner_name(args.runner_name);
  job.set_job_id(args.job_id);
  return job;
}

}  // namespace

Result<Answer> call_grpc(const CallRequest& request) {
  gpr_set_log_function(discard_core_log);
  const CtlArgs& args = request.args;
  std::shared_ptr<grpc::Channel> channel;
  if (args.tls) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = request.tls_ca_pem;
    tls.pem_cert_chain = request.tls_certificate_pem;
    tls.pem_private_key = request.tls_private_key_pem;
    grpc::ChannelArguments channel_args;
    if (!args.tls_server_name.empty()) channel_args.SetSslTargetNameOverride(args.tls_server_name);
    channel = grpc::CreateCustomChannel(args.address.text, grpc::SslCredentials(tls), channel_args);
  } else {
    channel = grpc::CreateChannel(args.address.text, grpc::InsecureChannelCredentials());
  }
  auto stub = pb::PAASResourceRunner::NewStub(channel);
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + request.token);
  context.set_deadline(std::chrono::system_clock::now() + request.deadline);

  switch (args.command) {
    case Command::can_take: {
      pb::CanTakeJobResponse response;
      auto status = stub->CanTakeJob(&context, pb::CanTakeJobRequest{}, &response);
      if (!status.ok()) return to_status(status);
      return Answer{CanTakeAnswer{response.can_take()}};
    }
    case Command::launch: {
      pb::LaunchJobRequest launch;
      *launch.mutable_job() = job_of(args);
      launch.set_specification(request.specification);
      launch.set_config(request.config);
      pb::LaunchJobResponse response;
      auto status = stub->LaunchJob(&context, launch, &response);
      if (!status.ok()) return to_status(status);
      return Answer{LaunchAnswer{}};
    }
    case Command::status:
    case Command::wait: {
      pb::PaasResourceJobStatus response;
      auto status = stub->JobStatus(&context, job_of(args), &response);
      if (!status.ok()) return to_status(status);
      return Answer{StatusAnswer{response.running(), response.exit_code()}};
    }
    case Command::forget: {
      pb::ForgetJobResponse response;
      auto status = stub->ForgetJob(&context, job_of(args), &response);
      if (!status.ok()) return to_status(status);
      return Answer{ForgetAnswer{response.found()}};
    }
  }
  return Status{StatusCode::internal, "unknown command"};
}

}  // namespace nprh::ctl
