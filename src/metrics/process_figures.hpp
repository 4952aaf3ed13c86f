#pragma once
// The standard figures of the process, read from /proc when a scrape asks for them.

#include <optional>
#include <string_view>

namespace nprh::metrics {

struct ProcessFigures {
  double cpu_seconds = 0;  // user and system time
  double resident_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;             // the soft limit
  double start_time_seconds = 0;  // since the epoch
};

// Nothing when /proc cannot be read.
[[nodiscard]] std::optional<ProcessFigures> read_process_figures();

// The pieces, for tests: the text of /proc/self/stat, the boot time in seconds since the
// epoch, the clock ticks per second and the page size.
struct StatFigures {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double start_time_seconds = 0;
};
[[nodiscard]] std::optional<StatFigures> parse_stat(std::string_view stat, double boot_time,
                                                    double ticks_per_second, double page_bytes);
// The "btime" line of /proc/stat.
[[nodiscard]] std::optional<double> parse_boot_time(std::string_view proc_stat);

}  // namespace nprh::metrics
