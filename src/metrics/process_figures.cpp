#include "metrics/process_figures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace nprh::metrics {
namespace {

std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<unsigned long long> parse_number(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Descriptors open in this process, not counting the one that lists them.
std::optional<double> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;
}

}  // namespace

std::optional<StatFigures> parse_stat(std::string_view stat, double boot_time,
                                      double ticks_per_second, double page_bytes) {
  // The command name is in parentheses and may hold spaces and parentheses itself: the
  // fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 (state) is the first after the name; utime is 14, stime 15, starttime 22, rss 24.
  unsigned long long utime = 0, stime = 0, start = 0, rss = 0;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    unsigned long long* target = field == 14   ? &utime
                                 : field == 15 ? &stime
                                 : field == 22 ? &start
                                 : field == 24 ? &rss
                                               : nullptr;
    if (target == nullptr) continue;
    const auto number = parse_number(value);
    if (!number) return std::nullopt;
    *target = *number;
    if (field == 24) break;
  }
  if (field < 24 || ticks_per_second <= 0) return std::nullopt;
  return StatFigures{
      .cpu_seconds = static_cast<double>(utime + stime) / ticks_per_second,
      .resident_bytes = static_cast<double>(rss) * page_bytes,
      .start_time_seconds = boot_time + static_cast<double>(start) / ticks_per_second,
  };
}

std::optional<double> parse_boot_time(std::string_view proc_stat) {
  constexpr std::string_view kKey = "btime ";
  std::size_t at = 0;
  while (at < proc_stat.size()) {
    const auto end = proc_stat.find('\n', at);
    const auto line = proc_stat.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with(kKey)) {
      const auto value = parse_number(line.substr(kKey.size()));
      if (!value) return std::nullopt;
      return static_cast<double>(*value);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessFigures> read_process_figures() {
  const auto stat = read_file("/proc/self/stat");
  const auto proc_stat = read_file("/proc/stat");
  if (!stat || !proc_stat) return std::nullopt;
  const auto boot_time = parse_boot_time(*proc_stat);
  if (!boot_time) return std::nullopt;
  const auto figures = parse_stat(*stat, *boot_time, static_cast<double>(::sysconf(_SC_CLK_TCK)),
                                  static_cast<double>(::sysconf(_SC_PAGESIZE)));
  const auto open_fds = count_open_fds();
  rlimit limit{};
  if (!figures || !open_fds || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return ProcessFigures{
      .cpu_seconds = figures->cpu_seconds,
      .resident_bytes = figures->resident_bytes,
      .open_fds = *open_fds,
      .max_fds = static_cast<double>(limit.rlim_cur),
      .start_time_seconds = figures->start_time_seconds,
  };
}

}  // namespace nprh::metrics
