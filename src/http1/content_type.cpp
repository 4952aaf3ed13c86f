/*
 * Decides whether a content-type value names JSON by scanning string views over the header's
 * bytes, without copying them. is_json_media_type cuts the value at its first ";", checks the
 * media type to the left and hands the rest to are_parameters, so a malformed parameter fails the
 * whole value even when the type is right. has_json_content_type only fetches the header and
 * passes its bytes on. The functions share no state, and malformed input gives false.
 */
#include "http1/content_type.hpp"

#include <algorithm>
#include <cstddef>

#include "common/ascii.hpp"

namespace nprh::http1 {

namespace {

// RFC 9110 token characters.
bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_json_subtype(std::string_view subtype) noexcept {
  constexpr std::string_view kSuffix = "+json";
  if (equals_ignoring_ascii_case(subtype, "json")) return true;
  // The strict ">" keeps out a bare suffix: "problem+json" has 12 characters against 5 and passes,
  // "+json" has 5 and fails.
  return subtype.size() > kSuffix.size() &&
         equals_ignoring_ascii_case(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

// quoted-string = DQUOTE *( qdtext / "\" any ) DQUOTE, the whole of `text`.
bool is_quoted_string(std::string_view text) noexcept {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up pass the control-character test below; where char is
    // signed they would be negative and fail it.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"') return false;
    if (byte == '\\') {
      if (i + 2 >= text.size()) return false;  // the escape would swallow the closing quote
      ++i;
      continue;
    }
    if (byte < 0x20 && byte != '\t') return false;
    if (byte == 0x7f) return false;
  }
  return true;
}

// Parameters: each ";" name "=" value; an empty parameter between separators is tolerated.
// Quoted values may hold ";", so the list is walked, not split.
bool are_parameters(std::string_view text) noexcept {
  while (!text.empty()) {
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    text = trim(text);
    if (text.empty() || text.front() == ';') continue;
    // The search may run past a later ";", but the name then contains that ";" and is no token:
    // "a; b=c" fails.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || !is_token(text.substr(0, equals))) return false;
    text.remove_prefix(equals + 1);
    std::size_t value_end = 0;
    if (!text.empty() && text.front() == '"') {
      value_end = 1;
      while (value_end < text.size() && text[value_end] != '"') {
        // An escape skips two bytes, so the index can pass the end: for `"a\` it goes 1, 2, 4 with
        // a size of 3, hence the ">=" below.
        value_end += text[value_end] == '\\' ? 2 : 1;
      }
      if (value_end >= text.size()) return false;
      ++value_end;
      if (!is_quoted_string(text.substr(0, value_end))) return false;
    } else {
      while (value_end < text.size() && is_token_char(text[value_end])) ++value_end;
      if (value_end == 0) return false;
    }
    // The next round demands ";" or the end here, so "a=b c" fails.
    text = trim(text.substr(value_end));
  }
  return true;
}

}  // namespace

bool is_json_media_type(std::string_view content_type) noexcept {
  content_type = trim(content_type);
  // Without a ";" find gives npos, which min turns into the size; substr(npos) would throw out of
  // this noexcept function.
  const auto parameters_start = std::min(content_type.find(';'), content_type.size());
  const std::string_view media_type = trim(content_type.substr(0, parameters_start));
  const auto slash = media_type.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media_type.substr(0, slash);
  const std::string_view subtype = media_type.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!equals_ignoring_ascii_case(type, "application") || !is_json_subtype(subtype)) return false;
  return are_parameters(content_type.substr(parameters_start));
}

bool has_json_content_type(const boost::beast::http::fields& headers) noexcept {
  const auto first = headers.find(boost::beast::http::field::content_type);
  if (first == headers.end()) return false;
  const auto value = first->value();
  return is_json_media_type(std::string_view(value.data(), value.size()));
}

}  // namespace nprh::http1
