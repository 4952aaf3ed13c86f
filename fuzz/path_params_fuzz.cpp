// Request targets through the router and the job path: no crash, and every accepted job path
// names valid UTF-8 and an id that prints back to its digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "http1/path.hpp"
#include "http1/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto path = nprh::http1::target_path(target);
  if (!path) return 0;
  (void)nprh::http1::match_route(boost::beast::http::verb::get, *path);
  const auto segments = nprh::http1::split_job_path(*path);
  if (!segments) return 0;
  const auto parsed = nprh::http1::parse_job_path(*segments);
  if (parsed) {
    const auto& job = parsed.value();
    if (!nprh::is_valid_utf8(job.runner_name)) std::abort();
    if (nprh::http1::parse_u64(std::to_string(job.job_id)) != job.job_id) std::abort();
  } else if (!parsed.error().message.starts_with("Invalid URL: ")) {
    std::abort();
  }
  return 0;
}
