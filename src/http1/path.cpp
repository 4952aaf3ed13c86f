/*
 * Takes a request target apart in stages: target_path isolates the path, split_job_path cuts it
 * into two segments, and parse_job_path decodes these into a runner name and a numeric id. The
 * first two stages work on views of the still encoded text, which must outlive their results;
 * parse_job_path returns an owned name. Decoding comes last so that an encoded slash stays inside
 * its segment: "/a%2Fb/7" gives the name "a/b" and the id 7.
 */
#include "http1/path.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>

#include "common/utf8.hpp"

namespace nprh::http1 {

namespace {

// The parameters in route order; their index is what a client sees in the error.
constexpr std::string_view kRunnerNameParameter = "runner_name";
constexpr std::string_view kIdParameter = "id";

std::optional<std::string> percent_decode(std::string_view encoded) {
  const auto checked = boost::urls::make_pct_string_view({encoded.data(), encoded.size()});
  // Malformed escapes such as "%2" or "%zz" stop here, before decode().
  if (!checked) return std::nullopt;
  return checked->decode();
}

Status invalid_url(std::string message) {
  return Status{StatusCode::invalid_argument, std::move(message)};
}

}  // namespace

std::optional<std::string_view> target_path(std::string_view target) noexcept {
  // Without a "?" find gives npos and substr keeps the whole target; "/a/7?x=1" gives "/a/7".
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  const auto absolute = boost::urls::parse_absolute_uri({target.data(), target.size()});
  if (!absolute) return std::nullopt;
  const auto path = absolute->encoded_path();
  if (path.empty()) return std::string_view("/");
  // An absolute URI may have a path without a leading slash, as in "urn:a:b"; no route can be made
  // of it.
  if (!path.starts_with('/')) return std::nullopt;
  return std::string_view(path.data(), path.size());
}

std::optional<JobPathSegments> split_job_path(std::string_view path) noexcept {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view first = path.substr(0, slash);
  const std::string_view second = path.substr(slash + 1);
  // A third slash is refused even at the end, so "/a/7/" does not match, nor does "//7" with its
  // empty first segment.
  if (first.empty() || second.empty() || second.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return JobPathSegments{first, second};
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars takes no "+", so one was removed above; this test then refuses a second sign, as in
  // "++7" or "+-7".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error covers values above 2^64-1, the end pointer trailing text such as "7x".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<JobPath> parse_job_path(JobPathSegments segments) {
  const std::pair<std::string_view, std::string_view> encoded[] = {
      {kRunnerNameParameter, segments.runner_name}, {kIdParameter, segments.id}};
  std::string decoded[2];
  // Both segments are decoded before the id is read as a number, so a bad escape in either wins
  // over an id that is not a number.
  for (std::size_t index = 0; index < 2; ++index) {
    const auto [name, text] = encoded[index];
    auto value = percent_decode(text);
    if (!value) {
      return invalid_url(
          fmt::format("Invalid URL: The parameter `{}` at index {} is not properly percent-encoded",
                      name, index));
    }
    // Well-formed escapes can still decode to bytes that are not text: "%FF" passes the check
    // above and fails here.
    if (!is_valid_utf8(*value)) {
      return invalid_url(
          fmt::format("Invalid URL: The parameter `{}` at index {} is not valid UTF-8 after "
                      "percent-decoding",
                      name, index));
    }
    decoded[index] = std::move(*value);
  }
  const auto id = parse_u64(decoded[1]);
  if (!id) {
    return invalid_url(fmt::format(
        "Invalid URL: Cannot parse the value at index 1 with value `{}` to a `u64`", decoded[1]));
  }
  return JobPath{std::move(decoded[0]), *id};
}

}  // namespace nprh::http1
