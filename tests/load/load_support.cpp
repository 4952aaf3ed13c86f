#include "load_support.hpp"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "nimbrel_runner.grpc.pb.h"

namespace nprh::test {

std::string to_string(FrontEnd front_end) {
  return front_end == FrontEnd::grpc ? "grpc" : "rest";
}

std::string Reply::describe() const {
  switch (outcome) {
    case Outcome::answered:
      return "code " + std::to_string(code) + " (HTTP " + std::to_string(http_status) + ") \"" +
             message + "\"";
    case Outcome::refused:
      return "refused (" + message + ")";
    case Outcome::broken:
      return "broken (" + message + ")";
  }
  return "?";
}

bool is_can_take_true(const Reply& reply) {
  return reply.answered_with(0) && reply.can_take;
}

bool is_no_such_job(const Reply& reply) {
  return reply.answered_with(5) && reply.message == "No such job";
}

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(kSanitized ? 60 : 20);

class GrpcCaller final : public Caller {
 public:
  GrpcCaller(const std::string& address, std::string_view token)
      : authorization_("Bearer " + std::string(token)) {
    grpc::ChannelArguments arguments;
    // A connection of its own per caller, not one shared by every channel of the process.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetMaxSendMessageSize(-1);
    stub_ = nimbrel::runner::PAASResourceRunner::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
  }

  Reply can_take_job() override {
    nimbrel::runner::CanTakeJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    Reply reply = from(stub_->CanTakeJob(&context, {}, &response));
    reply.can_take = response.can_take();
    return reply;
  }

  Reply launch_job(const std::string& runner, std::uint64_t id, const std::string& specification,
                   const std::string& config) override {
    nimbrel::runner::LaunchJobRequest request;
    *request.mutable_job() = job(runner, id);
    request.set_specification(specification);
    request.set_config(config);
    nimbrel::runner::LaunchJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    return from(stub_->LaunchJob(&context, request, &response));
  }

  Reply job_status(const std::string& runner, std::uint64_t id) override {
    nimbrel::runner::PaasResourceJobStatus response;
    grpc::ClientContext context;
    prepare(context);
    Reply reply = from(stub_->JobStatus(&context, job(runner, id), &response));
    reply.running = response.running();
    reply.exit_code = response.exit_code();
    return reply;
  }

  Reply forget_job(const std::string& runner, std::uint64_t id) override {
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
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  }

  static Reply from(const grpc::Status& status) {
    Reply reply;
    reply.code = status.error_code();
    reply.message = status.error_message();
    switch (status.error_code()) {
      case grpc::StatusCode::UNAVAILABLE:
        reply.outcome = Reply::Outcome::refused;
        break;
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        reply.outcome = Reply::Outcome::broken;
        break;
      default:
        reply.outcome = Reply::Outcome::answered;
        break;
    }
    return reply;
  }

  std::string authorization_;
  std::unique_ptr<nimbrel::runner::PAASResourceRunner::Stub> stub_;
};

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

class RestCaller final : public Caller {
 public:
  RestCaller(const std::string& address, std::string_view token)
      : authorization_("Bearer " + std::string(token)) {
    const auto colon = address.rfind(':');
    host_ = address.substr(0, colon);
    port_ = address.substr(colon + 1);
  }

  Reply can_take_job() override {
    Reply reply = call(http::verb::get, "/can-take-job", "");
    reply.can_take = reply.answered_with(0) && reply.message == "true";
    return reply;
  }

  Reply launch_job(const std::string& runner, std::uint64_t id, const std::string& specification,
                   const std::string& config) override {
    boost::json::object body{{"job_id", id},
                             {"runner_name", runner},
                             {"specification", specification},
                             {"config", config}};
    return call(http::verb::post, "/launch-job", boost::json::serialize(body));
  }

  Reply job_status(const std::string& runner, std::uint64_t id) override {
    Reply reply = call(http::verb::get, path(runner, id), "");
    if (reply.answered_with(0)) {
      boost::system::error_code error;
      const auto value = boost::json::parse(reply.message, error);
      const auto* object = error ? nullptr : value.if_object();
      const auto* running = object ? object->if_contains("running") : nullptr;
      const auto* exit_code = object ? object->if_contains("exit_code") : nullptr;
      if (running && running->is_bool() && exit_code && exit_code->is_int64()) {
        reply.running = running->as_bool();
        reply.exit_code = static_cast<int>(exit_code->as_int64());
      } else {
        reply.outcome = Reply::Outcome::broken;
      }
    }
    return reply;
  }

  Reply forget_job(const std::string& runner, std::uint64_t id) override {
    return call(http::verb::delete_, path(runner, id), "");
  }

 private:
  static std::string path(const std::string& runner, std::uint64_t id) {
    return "/" + runner + "/" + std::to_string(id);
  }

  bool connect(Reply& reply) {
    boost::system::error_code error;
    tcp::resolver resolver(context_);
    boost::asio::connect(socket_, resolver.resolve(host_, port_, error), error);
    if (error) {
      socket_.close();
      reply.outcome = Reply::Outcome::refused;
      reply.message = error.message();
      return false;
    }
    // A bounded read: a daemon that stops answering shows up as a broken call.
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kCallTimeout).count(), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return true;
  }

  Reply call(http::verb method, const std::string& target, std::string body) {
    Reply reply;
    if (!socket_.is_open() && !connect(reply)) return reply;
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, host_);
    request.set(http::field::authorization, authorization_);
    if (method == http::verb::post) request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    boost::system::error_code error;
    http::write(socket_, request, error);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    if (!error) http::read(socket_, buffer_, parser, error);
    if (error) {
      // A keep-alive connection that the daemon closes at shutdown may take our request with
      // it; that is a refusal. Bytes of an answer followed by an error are not.
      const bool nothing_arrived = !parser.got_some() && buffer_.size() == 0;
      const bool closed = error == http::error::end_of_stream ||
                          error == boost::asio::error::connection_reset ||
                          error == boost::asio::error::broken_pipe;
      reply.outcome = nothing_arrived && closed ? Reply::Outcome::refused : Reply::Outcome::broken;
      reply.message = error.message();
      socket_.close();
      buffer_.clear();
      return reply;
    }
    auto response = parser.release();
    reply.outcome = Reply::Outcome::answered;
    reply.http_status = static_cast<int>(response.result_int());
    reply.message = response.body();
    switch (reply.http_status) {
      case 200:
      case 201:
      case 204:
        reply.code = 0;
        break;
      case 400:
        reply.code = 3;
        break;
      case 404:
        reply.code = 5;
        break;
      case 500:
        reply.code = reply.message == "Wrong authorization" ? 7 : 13;
        break;
      default:
        reply.code = 2;
        break;
    }
    if (!response.keep_alive()) socket_.close();
    return reply;
  }

  std::string authorization_, host_, port_;
  boost::asio::io_context context_;
  tcp::socket socket_{context_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace

std::unique_ptr<Caller> make_caller(FrontEnd front_end, const std::string& address,
                                    std::string_view token) {
  if (front_end == FrontEnd::grpc) return std::make_unique<GrpcCaller>(address, token);
  return std::make_unique<RestCaller>(address, token);
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

std::string RawConnection::receive(std::chrono::milliseconds timeout, std::size_t limit) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && received.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

namespace {

// State and parent from /proc/<pid>/stat; the command name may hold blanks and parentheses,
// so the fields are read after its last ')'.
bool read_stat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  return static_cast<bool>(fields >> state >> parent);
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    char state = 0;
    pid_t parent = 0;
    const auto child = static_cast<pid_t>(std::stol(name));
    if (read_stat(child, state, parent) && parent == pid) children.push_back(child);
  }
  return children;
}

bool has_ended(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return !read_stat(pid, state, parent) || state == 'Z' || state == 'X';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short poll interval; the deadline bounds the loop.
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace nprh::test
