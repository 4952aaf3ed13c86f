// The least a grpc++ server can do for the two read-only calls: one generic callback service
// that answers CanTakeJob with `can_take: true` (the bytes 08 01) and JobStatus with NOT_FOUND
// "No such job", reads the request but checks nothing: SO_REUSEPORT off, as in the daemon, and
// the core's default callback threads.
//
// Usage: bare_grpc_server <host:port>. Exits 0 on SIGTERM after the server's drain.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr std::string_view kJobStatus = "/nimbrel.runner.PAASResourceRunner/JobStatus";

class Call final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Call(grpc::GenericCallbackServerContext* context) : context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    const std::string& method = context_->method();
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    } else if (method == kCanTakeJob) {
      static constexpr char kCanTake[] = {0x08, 0x01};
      grpc::Slice slice(kCanTake, sizeof kCanTake);
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    } else if (method == kJobStatus) {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "No such job"));
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
  }

  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class Service final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new Call(context);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bare_grpc_server <host:port>\n", stderr);
    return 2;
  }
  // SIGTERM is taken synchronously below; block it before the core starts its threads.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Service service;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(argv[1], grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "Error: cannot serve on %s\n", argv[1]);
    return 1;
  }
  std::printf("bare grpc server listening on %s\n", argv[1]);
  std::fflush(stdout);

  int received = 0;
  sigwait(&termination, &received);
  server->Shutdown();
  server->Wait();
  return 0;
}
