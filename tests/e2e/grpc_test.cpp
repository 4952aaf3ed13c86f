// The gRPC front end against the real daemon: the life of a job through the generated stub,
// the answers a caller can receive, and what only hand-made requests can show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/grpc_client.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

namespace pb = nimbrel::runner;
namespace fs = std::filesystem;

// Counts the encoded message without its five-byte frame prefix: a message of exactly this size is
// accepted, one byte more is refused.
constexpr std::size_t kLimit = 4194304;

pb::Job job_of(const std::string& runner_name, std::uint64_t id) {
  pb::Job job;
  job.set_runner_name(runner_name);
  job.set_job_id(id);
  return job;
}

pb::LaunchJobRequest launch_request(const pb::Job& job, const std::string& specification = "{}",
                                    const std::string& config = "x = 1\n") {
  pb::LaunchJobRequest request;
  *request.mutable_job() = job;
  request.set_specification(specification);
  request.set_config(config);
  return request;
}

// A LaunchJobRequest whose encoding is exactly `size` bytes.
pb::LaunchJobRequest launch_request_of_size(std::size_t size) {
  auto request = launch_request(job_of("big", 1), "", "");
  // The 4 is a first guess at what the specification's tag and length cost; the loop corrects it.
  // The size must exceed the rest of the request plus 4, or this unsigned subtraction wraps
  // around.
  std::size_t fill = size - request.ByteSizeLong() - 4;
  for (int attempt = 0; attempt < 8; ++attempt) {
    request.set_specification(std::string(fill, 'x'));
    const std::size_t now = request.ByteSizeLong();
    if (now == size) return request;
    // Moves the fill by the error just measured: an encoding one byte too long shortens the text
    // by one. The length field itself grows with the text, taking one byte up to 127 characters
    // and two from 128, so some sizes cannot be hit exactly. The attempts are bounded for that
    // reason.
    fill = fill + size - now;
  }
  throw std::runtime_error("cannot build a request of that size");
}

// A daemon with a fake runner script, and a client for it.
struct Harness {
  // The options are taken by value so that prepare() can fill them in. The comma expression in the
  // daemon's initialiser runs prepare() first, so the script is on disk and its path is in the
  // options before the daemon is constructed.
  explicit Harness(const std::string& runner_body = "exit 0", Daemon::Options options = {})
      : runner(scripts.path() / "runner"),
        daemon((prepare(runner_body, options), options)),
        client(daemon.address()) {}

  void prepare(const std::string& runner_body, Daemon::Options& options) const {
    write_script(runner, runner_body);
    // A runner chosen by the test wins over the script, which is how a test can name one that does
    // not exist.
    if (options.runner.empty()) options.runner = runner;
  }

  // The temporary context lives until the end of the full expression, so it outlasts the blocking
  // call. A context serves a single call, hence a new one with its own deadline here and in the
  // calls below.
  grpc::Status launch(const pb::LaunchJobRequest& request) {
    pb::LaunchJobResponse response;
    return client.stub().LaunchJob(GrpcClient::context().get(), request, &response);
  }
  grpc::Status status(const pb::Job& job, pb::PaasResourceJobStatus& out) {
    return client.stub().JobStatus(GrpcClient::context().get(), job, &out);
  }
  grpc::Status forget(const pb::Job& job, pb::ForgetJobResponse& out) {
    return client.stub().ForgetJob(GrpcClient::context().get(), job, &out);
  }
  // A failed call is recorded as a test failure and then reads as false, the default of the
  // response. ASSERT_TRUE cannot be used here because it returns without a value.
  bool can_take() {
    pb::CanTakeJobResponse response;
    const auto status =
        client.stub().CanTakeJob(GrpcClient::context().get(), pb::CanTakeJobRequest{}, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.can_take();
  }
  fs::path jobs() const { return daemon.jobs_directory(); }

  // The order of these members matters. The directory must exist before the script path is formed,
  // the script before the daemon, and the daemon before the client that asks for its address.
  // Destruction runs backwards, so the client goes first and the scripts are removed after the
  // daemon has gone.
  TempDir scripts;
  fs::path runner;
  Daemon daemon;
  GrpcClient client;
};

// Opens the write end of the FIFO at `path` once its reader is there and closes it, which
// lets a runner blocked reading it go on.
bool release_gate(const fs::path& path) {
  return wait_until(
      [&] {
        // With O_NONBLOCK, opening a FIFO for writing fails until somebody has it open for
        // reading, so each failure means another poll. Without the flag the open itself would
        // block, past the time limit if no reader came. Closing the sole writer gives the reader
        // end of file, which ends the script's cat.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      20s);
}

// Follows one job through launch, running, ended and forgotten. The FIFO holds the runner in its
// running state until the test releases it, so the checks in between do not race against a runner
// that finishes early.
TEST(GrpcJobLife, LaunchRunEndForget) {
  TempDir gate_dir;
  const fs::path gate = gate_dir.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path args = gate_dir.path() / "args";
  // The script records its arguments before it blocks on the gate, so they can be read while the
  // job still runs. The exit code 3 differs from the 0 reported during the run, so it shows that
  // the real result came through.
  Harness h("printf '%s\\n' \"$@\" > '" + args.string() + "'\ncat '" + gate.string() +
            "' > /dev/null\nexit 3");
  const auto job = job_of("r", 5);

  EXPECT_TRUE(h.can_take());
  ASSERT_TRUE(h.launch(launch_request(job, "{\"payload\": 1}", "concurrent = 1\n")).ok());
  // Read without polling: both files must be in place by the time the launch has been answered.
  EXPECT_EQ(read_file(h.jobs() / "r-5.json"), "{\"payload\": 1}");
  EXPECT_EQ(read_file(h.jobs() / "r-5.config.toml"), "concurrent = 1\n");

  pb::PaasResourceJobStatus status;
  ASSERT_TRUE(h.status(job, status).ok());
  EXPECT_TRUE(status.running());
  EXPECT_EQ(status.exit_code(), 0);
  // The daemon takes no further job from the launch until the job is forgotten. It refuses here
  // while the runner is alive and again below after it has ended.
  EXPECT_FALSE(h.can_take());

  pb::ForgetJobResponse forgotten;
  auto refused = h.forget(job, forgotten);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "Cannot forget job 5, as it is still running");
  // The refused forget must leave the job as it was.
  ASSERT_TRUE(h.status(job, status).ok());
  EXPECT_TRUE(status.running());

  // The shell creates the file before printf fills it, so waiting for existence alone could lead
  // to an empty read.
  ASSERT_TRUE(wait_until([&] { return fs::exists(args) && !read_file(args).empty(); }, 20s));
  EXPECT_EQ(read_file(args), "exec-fetched-job\n--config\n" +
                                 (h.jobs() / "r-5.config.toml").string() + "\n" +
                                 (h.jobs() / "r-5.json").string() + "\n");

  ASSERT_TRUE(release_gate(gate));
  // Each poll overwrites the status, so the exit code checked next comes from the same answer that
  // reported the end.
  ASSERT_TRUE(wait_until([&] { return h.status(job, status).ok() && !status.running(); }, 20s));
  EXPECT_EQ(status.exit_code(), 3);
  EXPECT_FALSE(h.can_take());

  ASSERT_TRUE(h.forget(job, forgotten).ok());
  EXPECT_TRUE(forgotten.found());
  auto gone = h.status(job, status);
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(gone.error_message(), "No such job");
  EXPECT_TRUE(h.can_take());
  // Forgetting a job that is no longer known succeeds; the found flag alone tells the two outcomes
  // apart.
  ASSERT_TRUE(h.forget(job, forgotten).ok());
  EXPECT_FALSE(forgotten.found());
}

// The operations' refusals reach the caller with their code and text unchanged.
TEST(GrpcErrors, OperationStatusesPassUnchanged) {
  Daemon::Options options;
  options.runner = "/nonexistent/nimbrel-runner";
  Harness h("exit 0", options);
  pb::LaunchJobRequest no_job;
  no_job.set_specification("{}");

  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message_prefix;
  };
  pb::PaasResourceJobStatus status;
  // Directories where the job files of jobs d-1 and c-1 go.
  fs::create_directory(h.jobs() / "d-1.json");
  fs::create_directory(h.jobs() / "c-1.config.toml");
  const std::vector<Case> cases = {
      {"launch without a job", [&] { return h.launch(no_job); }, grpc::StatusCode::INVALID_ARGUMENT,
       "passing a job is required!"},
      {"runner name with a slash", [&] { return h.launch(launch_request(job_of("../r", 1))); },
       grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"directory at the payload's name", [&] { return h.launch(launch_request(job_of("d", 1))); },
       grpc::StatusCode::INTERNAL,
       "Error writing job details to file system: Is a directory (os error 21)"},
      {"directory at the configuration's name",
       [&] { return h.launch(launch_request(job_of("c", 1))); }, grpc::StatusCode::INTERNAL,
       "Error writing runner config to file system: Is a directory (os error 21)"},
      {"runner cannot start", [&] { return h.launch(launch_request(job_of("r", 1))); },
       grpc::StatusCode::INTERNAL,
       "Error spawning subprocess: No such file or directory (os error 2)"},
      {"status of an unknown job", [&] { return h.status(job_of("r", 2), status); },
       grpc::StatusCode::NOT_FOUND, "No such job"},
  };
  for (const auto& c : cases) {
    const auto answer = c.call();
    EXPECT_EQ(answer.error_code(), c.code) << c.name << ": " << answer.error_message();
    EXPECT_TRUE(answer.error_message().starts_with(c.message_prefix))
        << c.name << ": " << answer.error_message();
  }
  EXPECT_TRUE(h.can_take());
}

TEST(GrpcAuthorization, OnlyTheFirstEntryWithTheExactSchemeAndTokenPasses) {
  Harness h;
  // Covers no entry at all, the scheme in other cases, a token one character too long or too
  // short, a token in the wrong case, a doubled space, missing parts and another scheme. The last
  // row has the right token in second place, where it must not count.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"bearer test-token"},
      {"BEARER test-token"},
      {"Bearer test-tokenx"},
      {"Bearer test-toke"},
      {"Bearer TEST-TOKEN"},
      {"Bearer  test-token"},
      {"Bearer"},
      {"Bearer "},
      {"test-token"},
      {"Basic dGVzdC10b2tlbg=="},
      {"Bearer wrong", "Bearer test-token"},
  };
  // Each method gets bytes it can decode. Decoding comes before the token check, so malformed
  // bytes would give INTERNAL and hide the refusal under test.
  const std::string launch_bytes = launch_request(job_of("r", 1)).SerializeAsString();
  const std::string job_bytes = job_of("r", 1).SerializeAsString();
  const std::vector<std::pair<std::string_view, std::string>> calls = {
      {kLaunchJob, launch_bytes},
      {kJobStatus, job_bytes},
      {kForgetJob, job_bytes},
      {kCanTakeJob, ""},
  };
  for (const auto& authorization : refused) {
    for (const auto& [path, bytes] : calls) {
      const auto answer = h.client.raw(path, bytes, authorization);
      const std::string label = std::string(path) + " with " +
                                std::to_string(authorization.size()) + " entries, first " +
                                (authorization.empty() ? "-" : authorization.front());
      EXPECT_EQ(answer.code, grpc::StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(answer.message, "Wrong authorization") << label;
      EXPECT_FALSE(answer.body) << label;
    }
  }
  // A refused launch must have had no effect: no job file was written and the daemon is still
  // free.
  EXPECT_TRUE(fs::is_empty(h.jobs()));
  EXPECT_TRUE(h.can_take());

  // The counterpart of the last refused row: the same kinds of entry in reverse order pass,
  // because the first one decides.
  const auto accepted =
      h.client.raw(kLaunchJob, launch_bytes, {"Bearer test-token", "Bearer wrong"});
  EXPECT_EQ(accepted.code, grpc::StatusCode::OK) << accepted.message;
  EXPECT_TRUE(fs::exists(h.jobs() / "r-1.json"));
}

TEST(GrpcWire, UnknownPathsAnswerUnimplementedWithoutBody) {
  Harness h;
  // Near misses of the served paths: other letter case, a trailing slash, no method, no slash
  // after the service and another service. Matching has to be exact.
  for (const char* path : {
           "/nimbrel.runner.PAASResourceRunner/launchjob",
           "/nimbrel.runner.PAASResourceRunner/LaunchJob/",
           "/nimbrel.runner.PAASResourceRunner/",
           "/nimbrel.runner.PAASResourceRunner",
           "/nimbrel.runner.paasresourcerunner/CanTakeJob",
           "/other.Service/CanTakeJob",
           "/",
       }) {
    // The raw client is needed because a gRPC client reports an absent grpc-message and an empty
    // one alike, as an empty text.
    const auto answer =
        h2_post(h.daemon.address(), path, framed(""), {"authorization: Bearer test-token"});
    // The HTTP status stays 200 even for a refusal; the outcome is carried by grpc-status, where
    // 12 is UNIMPLEMENTED.
    EXPECT_EQ(answer.field(":status"), "200") << path << answer.transcript;
    EXPECT_EQ(answer.field("content-type"), "application/grpc") << path;
    EXPECT_EQ(answer.field("grpc-status"), "12") << path;
    EXPECT_FALSE(answer.fields.contains("grpc-message")) << path;
    EXPECT_TRUE(answer.data_frames.empty()) << path;
  }
}

// What the four methods send back, frame by frame: one uncompressed message and status 0, or
// a trailers-only status.
TEST(GrpcWire, AnswersAreOneMessageOrTrailersOnly) {
  Harness h;
  const std::vector<std::string> auth = {"authorization: Bearer test-token"};
  const std::string address = h.daemon.address();

  auto launched = h2_post(address, kLaunchJob,
                          framed(launch_request(job_of("r", 1)).SerializeAsString()), auth);
  EXPECT_EQ(launched.field("grpc-status"), "0") << launched.transcript;
  // Five bytes are the frame prefix alone, one flag byte and four length bytes, so the response
  // message is empty.
  EXPECT_EQ(launched.data_frames, std::vector<std::size_t>{5});
  EXPECT_EQ(launched.field("content-type"), "application/grpc");
  EXPECT_FALSE(launched.fields.contains("grpc-encoding"));

  // The query is not part of the path; CanTakeJobResponse{can_take: false} is empty.
  auto can_take = h2_post(address, std::string(kCanTakeJob) + "?x=1", framed(""), auth);
  EXPECT_EQ(can_take.field("grpc-status"), "0") << can_take.transcript;
  // Relies on the launch above: its job has not been forgotten, so the answer is false, which
  // protobuf leaves out of the encoding. A true would make the frame longer than five bytes.
  EXPECT_EQ(can_take.data_frames, std::vector<std::size_t>{5});

  auto unknown = h2_post(address, kJobStatus, framed(job_of("r", 2).SerializeAsString()), auth);
  EXPECT_EQ(unknown.field("grpc-status"), "5") << unknown.transcript;
  EXPECT_EQ(unknown.field("grpc-message"), "No such job");
  // No DATA frame may come with an error; the status travels with the headers.
  EXPECT_TRUE(unknown.data_frames.empty());
}

// A request that ends with its headers differs from one carrying framed(""), which is a present
// but empty message and is accepted elsewhere in these tests. Here the answer is 13, INTERNAL.
TEST(GrpcWire, CallsWithoutAMessageAreRefused) {
  Harness h;
  for (auto path : {kLaunchJob, kJobStatus, kForgetJob, kCanTakeJob}) {
    // No token either: the missing message is seen first.
    const auto answer = h2_post(h.daemon.address(), path, std::nullopt, {});
    EXPECT_EQ(answer.field("grpc-status"), "13") << path << answer.transcript;
    EXPECT_EQ(answer.field("grpc-message"), "Missing request message.") << path;
    EXPECT_TRUE(answer.data_frames.empty()) << path;
  }
}

TEST(GrpcWire, OnlyIdentityEncodingIsAccepted) {
  Harness h;
  const std::string address = h.daemon.address();
  const std::string auth = "authorization: Bearer test-token";

  for (const char* encoding : {"identity"}) {
    const auto answer = h2_post(address, kCanTakeJob, framed(""),
                                {auth, std::string("grpc-encoding: ") + encoding});
    EXPECT_EQ(answer.field("grpc-status"), "0") << encoding << answer.transcript;
  }
  // The frames are sent uncompressed with their flag at 0, so it is the grpc-encoding header alone
  // that brings the refusal.
  for (const char* encoding : {"gzip", "deflate"}) {
    const auto answer =
        h2_post(address, kLaunchJob, framed(launch_request(job_of("r", 1)).SerializeAsString()),
                {auth, std::string("grpc-encoding: ") + encoding});
    EXPECT_EQ(answer.field("grpc-status"), "12") << encoding << answer.transcript;
    EXPECT_TRUE(answer.data_frames.empty()) << encoding;
  }
  // A real client compressing with gzip.
  for (auto path : {kLaunchJob, kJobStatus}) {
    // The launch bytes serve for both paths, since the encoding settles the answer whatever the
    // message holds.
    const auto answer = h.client.raw(path, launch_request(job_of("r", 1)).SerializeAsString(),
                                     {*kGoodAuthorization}, GRPC_COMPRESS_GZIP);
    EXPECT_EQ(answer.code, grpc::StatusCode::UNIMPLEMENTED) << path << ": " << answer.message;
  }
  EXPECT_TRUE(fs::is_empty(h.jobs()));
  EXPECT_TRUE(h.can_take());
}

// Tries the limit itself, one byte above it and about four times the limit. The accepted launch
// has to be cleared away before the refusals, so that the final checks see traces of those alone.
TEST(GrpcWire, MessageSizeLimit) {
  Harness h;
  const auto largest = launch_request_of_size(kLimit);
  const auto exact = h.client.raw(kLaunchJob, largest.SerializeAsString());
  EXPECT_EQ(exact.code, grpc::StatusCode::OK) << exact.message;
  EXPECT_EQ(fs::file_size(h.jobs() / "big-1.json"), largest.specification().size());

  pb::ForgetJobResponse forgotten;
  // Forgetting is refused while the runner is still running, so this repeats until the short
  // script has ended.
  ASSERT_TRUE(wait_until([&] { return h.forget(job_of("big", 1), forgotten).ok(); }, 20s));
  ASSERT_TRUE(h.can_take());
  // The files are removed here so that the empty directory at the end proves that neither
  // oversized launch wrote anything.
  fs::remove(h.jobs() / "big-1.json");
  fs::remove(h.jobs() / "big-1.config.toml");

  const auto over =
      h.client.raw(kLaunchJob, launch_request_of_size(kLimit + 1).SerializeAsString());
  EXPECT_EQ(over.code, grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.message,
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // Far beyond the limit the answer is the same, given from the length prefix alone.
  const auto huge =
      h.client.raw(kLaunchJob, launch_request_of_size(4 * kLimit + 1).SerializeAsString());
  EXPECT_EQ(huge.code, grpc::StatusCode::OUT_OF_RANGE) << huge.message;
  EXPECT_EQ(huge.message,
            "Error, message length too large: found 16777217 bytes, the limit is: 4194304 bytes");
  EXPECT_TRUE(fs::is_empty(h.jobs()));
  EXPECT_TRUE(h.can_take());
}

TEST(GrpcWire, DecodeErrorsAreInternalAndComeBeforeTheTokenCheck) {
  Harness h;
  // Field 1 with a length of 2. The byte c3 opens a two-byte UTF-8 sequence, but 28 is no
  // continuation byte, so the framing is sound and just the text is invalid.
  const std::string bad_name = std::string("\x0a\x02\xc3\x28", 4);  // runner_name, not UTF-8
  struct Case {
    std::string_view path;
    std::string bytes;
    std::string message;
  };
  // The launch case wraps the same four bytes as the embedded job, hence the prefix 0a 04. The
  // forget case is a number whose last byte announces another that does not come, and the last
  // case announces five bytes but holds one. For those two just the common start of the message is
  // compared.
  const std::vector<Case> cases = {
      {kJobStatus, bad_name,
       "failed to decode Protobuf message: Job.runner_name: invalid string value: data is not "
       "UTF-8 encoded"},
      {kLaunchJob, "\x0a\x04" + bad_name,
       "failed to decode Protobuf message: Job.runner_name: LaunchJobRequest.job: invalid "
       "string value: data is not UTF-8 encoded"},
      {kForgetJob, std::string("\x10\xff", 2), "failed to decode Protobuf message: "},
      {kCanTakeJob, std::string("\x0a\x05\x01", 3), "failed to decode Protobuf message: "},
  };
  for (const auto& c : cases) {
    // The empty list sends no authorization at all. INTERNAL instead of PERMISSION_DENIED
    // therefore shows that decoding comes first.
    const auto answer = h.client.raw(c.path, c.bytes, {});
    EXPECT_EQ(answer.code, grpc::StatusCode::INTERNAL) << c.path << ": " << answer.message;
    EXPECT_TRUE(answer.message.starts_with(c.message)) << c.path << ": " << answer.message;
  }
  EXPECT_TRUE(fs::is_empty(h.jobs()));
}

TEST(GrpcLog, OnlyCanTakeJobHasASpanAndItNeverShowsTheToken) {
  Harness h;
  auto& out = h.daemon.process();

  // The refused call goes first, while no other call has logged anything, so the text examined
  // below belongs to it alone.
  const auto refused = h.client.raw(kCanTakeJob, "", {"Bearer wrong-secret"});
  EXPECT_EQ(refused.code, grpc::StatusCode::PERMISSION_DENIED);
  const std::string span_start =
      " INFO can_take_job{self=PaasResourceRunnerImpl { config: Config { listen_address: " +
      h.daemon.address();
  // The log line can arrive after the answer, so the test waits for the end of the span before it
  // reads the output.
  ASSERT_TRUE(out.wait_for_stdout("close time.busy=", 20s)) << out.stdout_text();
  {
    const std::string text = out.stdout_text();
    EXPECT_NE(text.find(span_start), std::string::npos) << text;
    EXPECT_NE(text.find("_request=Request { metadata: MetadataMap { headers: {"), std::string::npos)
        << text;
    // The header's name is logged, but a marker stands in place of its value.
    EXPECT_NE(text.find("\"authorization\": Sensitive"), std::string::npos) << text;
    EXPECT_NE(text.find("}, message: CanTakeJobRequest, extensions: Extensions }}: "
                        "nimbrel_paas_runner_helper::service: close time.busy="),
              std::string::npos)
        << text;
    // The refused call ran no operation.
    EXPECT_EQ(text.find("Processing"), std::string::npos) << text;
  }

  EXPECT_TRUE(h.can_take());
  // The refused call logged no such line, so this one must come from the accepted call.
  ASSERT_TRUE(
      out.wait_for_stdout("}:can_take_job: nimbrel_paas_runner_helper::service: Processing", 20s))
      << out.stdout_text();

  pb::PaasResourceJobStatus status;
  (void)h.status(job_of("r", 1), status);
  ASSERT_TRUE(
      out.wait_for_stdout(" INFO job_status{job=Job { runner_name: \"r\", job_id: 1 }}: "
                          "nimbrel_paas_runner_helper::service: Processing",
                          20s))
      << out.stdout_text();

  // Taken after the last wait, so the search covers the refused call as well as the accepted ones,
  // and both the wrong token and the right one.
  const std::string text = out.stdout_text();
  EXPECT_EQ(text.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-token"), std::string::npos);
}

TEST(GrpcLifecycle, BusyPortFailsTheStart) {
  Harness h;
  // The harness daemon already holds the address, so the second process cannot bind it. It has to
  // exit by itself; the wait is bounded in case it does not.
  Process second(NPRH_DAEMON_PATH, {"--listen-address", h.daemon.address()},
                 {{"NIMBREL_PAAS_RUNNER_TOKEN", "t"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(second.wait_exit(20s), 1);
  const std::string err = second.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  // The first line break is also the last character, so there is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line, nothing from the core
  const std::string out = second.stdout_text();
  EXPECT_NE(out.find("Nimbrel PAAS Runner starting gRPC, binding to " + h.daemon.address()),
            std::string::npos)
      << out;
  std::istringstream lines(out);
  // Every line on standard output must start with a timestamp ending in Z, so stray output from a
  // library would fail here. The pattern is anchored, so colour codes in front would break it too.
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT[\d:.]+Z )"))) << line;
}

TEST(GrpcLifecycle, TheWildcardAddressListensOnIpv4Only) {
  const std::uint16_t port = free_port();
  TempDir jobs;
  Process daemon(NPRH_DAEMON_PATH,
                 {"--listen-address", "0.0.0.0:" + std::to_string(port), "--jobs-directory",
                  jobs.path().string()},
                 {{"NIMBREL_PAAS_RUNNER_TOKEN", "t"}, {"NO_COLOR", "1"}});
  // Waiting for IPv4 first gives the next check its meaning: the daemon is known to be listening,
  // so a refused IPv6 connection is not just a daemon that has yet to start.
  ASSERT_TRUE(wait_until([&] { return accepts_connections(port); }, 20s)) << daemon.stderr_text();
  EXPECT_FALSE(accepts_connections(port, Loopback::ipv6));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(20s), 0);
}

TEST(GrpcLifecycle, SigtermTerminatesTheRunningChildAndExitsZero) {
  TempDir marks;
  const fs::path started = marks.path() / "started";
  const fs::path terminated = marks.path() / "terminated";
  const fs::path never_opened = marks.path() / "fifo";
  ASSERT_EQ(::mkfifo(never_opened.c_str(), 0600), 0);
  // The runner waits in the shell itself (opening a FIFO nobody writes), so that SIGTERM
  // reaches the trap at once and no grandchild outlives it.
  Harness h("trap 'echo term > \"" + terminated.string() + "\"; exit 0' TERM\necho up > '" +
            started.string() + "'\n{ read line < '" + never_opened.string() + "'; } 2>/dev/null");
  ASSERT_TRUE(h.launch(launch_request(job_of("r", 1))).ok());
  // The script sets its trap before it writes this file. A SIGTERM sent earlier could end the
  // shell before the trap exists, and the mark would never be written.
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 20s));
  h.client.disconnect();

  EXPECT_EQ(h.daemon.terminate(), 0);
  // Read at once, without polling: the daemon must not exit before the runner's trap has finished
  // writing.
  EXPECT_EQ(read_file(terminated), "term\n");
}

}  // namespace
}  // namespace nprh::test
