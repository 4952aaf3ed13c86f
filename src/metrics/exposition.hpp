#pragma once
// A scrape's answer: the daemon's figures as prometheus-cpp families, in the text exposition
// format 0.0.4. Every label value of every family is present from the start, so that a series
// reads 0 before its first event rather than being missing.

#include <optional>
#include <string>
#include <string_view>

#include "metrics/counts.hpp"
#include "metrics/process_figures.hpp"

namespace nprh::metrics {

inline constexpr std::string_view kPrefix = "nimbrel_paas_runner_helper_";
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The process figures are left out when they could not be read.
[[nodiscard]] std::string render(const Snapshot& snapshot,
                                 const std::optional<ProcessFigures>& process,
                                 std::string_view version);

// The current figures of this process.
[[nodiscard]] std::string render_current(std::string_view version);

// The label values, as the families show them.
[[nodiscard]] std::string_view label(Operation operation) noexcept;
// "OK", "NOT_FOUND", ... for the first kStatusCodes codes, then "HTTP_400", ...
[[nodiscard]] std::string_view call_code_label(std::size_t code) noexcept;

}  // namespace nprh::metrics
