#include "load/load_support.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace nprh::test {

std::unique_ptr<Caller> load_caller(FrontEnd front_end, const std::string& address,
                                    std::string_view token) {
  return clients::make_caller(front_end, address, token,
                              {.timeout = std::chrono::seconds(kSanitized ? 60 : 20)});
}

bool is_can_take_true(const Reply& reply) {
  return reply.answered_with(0) && reply.can_take;
}

bool is_no_such_job(const Reply& reply) {
  return reply.answered_with(5) && reply.message == "No such job";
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

namespace {

// The descriptors of `pid` for which `counts` holds, given each one's link in /proc/<pid>/fd.
std::size_t count_descriptors(pid_t pid,
                              const std::function<bool(const std::filesystem::path&)>& counts) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    if (counts(it->path())) ++count;
  return count;
}

}  // namespace

std::size_t open_descriptors(pid_t pid) {
  return count_descriptors(pid, [](const std::filesystem::path&) { return true; });
}

std::size_t open_sockets(pid_t pid) {
  return count_descriptors(pid, [](const std::filesystem::path& link) {
    std::error_code unreadable;
    return std::filesystem::read_symlink(link, unreadable).string().starts_with("socket:");
  });
}

namespace {

// What follows `label` on the first line of /proc/<pid>/<file> that begins with it; empty when
// no line does.
std::string proc_line_after(pid_t pid, std::string_view file, std::string_view label) {
  std::ifstream lines("/proc/" + std::to_string(pid) + "/" + std::string(file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(label)) return line.substr(label.size());
  }
  return "";
}

}  // namespace

std::size_t resident_kib(pid_t pid) {
  const std::string value = proc_line_after(pid, "status", "VmRSS:");
  return value.empty() ? 0 : std::stoul(value);
}

std::uint64_t soft_descriptor_limit(pid_t pid) {
  // "Max open files            <soft>               <hard>               files"
  const std::string values = proc_line_after(pid, "limits", "Max open files");
  return values.empty() ? 0 : std::stoull(values);
}

namespace {

// State and parent from /proc/<pid>/stat; the command name may hold blanks and parentheses,
// so the fields are read after its last ')'. A process that exits after the open fails the
// read with ESRCH: getline turns that into a failed stream, where a stream buffer iterator
// would throw.
bool read_stat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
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

}  // namespace nprh::test
