/*
 * Parses the Transfer-Encoding values with a small cursor-based reader and judges the resulting
 * list. The Beast overload collects the field values and passes them to the other one, which runs
 * read_list over each value with a single shared Codings tally. Grammar errors end the parse at
 * once; which codings were named, and in what order, is judged only after the last value.
 */
#include "http1/transfer_coding.hpp"

#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"

namespace nprh::http1 {

namespace {

bool is_tchar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Text allowed inside a quoted string, after a backslash as well: tab, space, visible ASCII
// and bytes above 0x7f.
bool is_quotable(char c) noexcept {
  // Plain char may be signed, which would make bytes above 0x7f negative and fail the 0x20
  // comparison.
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

// Reads one field value, left to right.
class ListReader {
 public:
  explicit ListReader(std::string_view text) noexcept : rest_(text) {}

  [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }

  void skip_whitespace() noexcept {
    while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t'))
      rest_.remove_prefix(1);
  }

  bool take(char c) noexcept {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // The token characters ahead; empty when there are none.
  std::string_view token() noexcept {
    std::size_t length = 0;
    while (length < rest_.size() && is_tchar(rest_[length])) ++length;
    const std::string_view token = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return token;
  }

  // Consumes the string with both its quotes. On false the reader may be left partway through,
  // which is harmless because callers then reject the whole list.
  bool quoted_string() noexcept {
    if (!take('"')) return false;
    while (!rest_.empty()) {
      const char c = rest_.front();
      rest_.remove_prefix(1);
      // The closing quote is tested first because is_quotable accepts a quote too. An escaped one
      // never gets here: in "a\"b" the backslash branch consumes the inner quote, and the string
      // ends at the last one.
      if (c == '"') return true;
      if (!is_quotable(c)) return false;
      if (c == '\\') {
        if (rest_.empty() || !is_quotable(rest_.front())) return false;
        rest_.remove_prefix(1);
      }
    }
    // The text ran out before a closing quote.
    return false;
  }

 private:
  std::string_view rest_;
};

// What the list has said so far.
struct Codings {
  // The tally spans all field values, so "gzip" in one field and "chunked" in the next count as
  // one list of two.
  std::size_t count = 0;
  std::size_t chunked = 0;
  bool last_is_chunked = false;
  bool chunked_has_parameters = false;
};

// transfer-coding = token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) )
bool read_coding(ListReader& reader, Codings& codings) noexcept {
  const std::string_view name = reader.token();
  if (name.empty()) return false;
  const bool chunked = equals_ignoring_ascii_case(name, "chunked");
  ++codings.count;
  codings.chunked += chunked ? 1 : 0;
  // Overwritten by each coding, so after the last one it describes the end of the list.
  codings.last_is_chunked = chunked;
  for (;;) {
    reader.skip_whitespace();
    if (!reader.take(';')) return true;
    reader.skip_whitespace();
    if (reader.token().empty()) return false;
    reader.skip_whitespace();
    if (!reader.take('=')) return false;
    reader.skip_whitespace();
    // An empty token consumes nothing, so quoted_string starts at the same character. A value of
    // "" in quotes passes; a missing value does not.
    if (reader.token().empty() && !reader.quoted_string()) return false;
    // Sticky, and set only by chunked's own parameters: "gzip;a=b, chunked" leaves it false.
    codings.chunked_has_parameters = codings.chunked_has_parameters || chunked;
  }
}

// [ coding ] *( OWS "," OWS [ coding ] ): empty elements are allowed.
bool read_list(std::string_view value, Codings& codings) noexcept {
  ListReader reader(value);
  for (;;) {
    reader.skip_whitespace();
    if (reader.at_end()) return true;
    // A comma where a coding could start is an empty element, as in ", ,chunked".
    if (reader.take(',')) continue;
    if (!read_coding(reader, codings)) return false;
    reader.skip_whitespace();
    // After a coding only the end or a comma may follow, so "gzip chunked" is malformed.
    if (!reader.at_end() && !reader.take(',')) return false;
  }
}

}  // namespace

TransferCodings judge_transfer_codings(unsigned http_version,
                                       std::span<const std::string_view> values) noexcept {
  // Tested before the version, so an HTTP/1.0 request without the field is absent, not bad.
  if (values.empty()) return TransferCodings::absent;
  if (http_version < 11) return TransferCodings::bad_request;
  Codings codings;
  for (const std::string_view value : values) {
    if (!read_list(value, codings)) return TransferCodings::bad_request;
  }
  // A field that lists no coding at all also ends here, since last_is_chunked is still false. So
  // does "chunked, gzip", where gzip cleared it.
  if (!codings.last_is_chunked || codings.chunked > 1 || codings.chunked_has_parameters) {
    return TransferCodings::bad_request;
  }
  // Chunked is now known to be last and single, so a count above one means other codings precede
  // it: "gzip, chunked" counts two and is unsupported.
  return codings.count == 1 ? TransferCodings::chunked : TransferCodings::unsupported;
}

TransferCodings judge_transfer_codings(const boost::beast::http::request_header<>& header) {
  std::vector<std::string_view> values;
  const auto [first, last] = header.equal_range(boost::beast::http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    // The views point into the header, which outlives this call; only the vector allocates.
    values.emplace_back(field->value().data(), field->value().size());
  }
  return judge_transfer_codings(header.version(), values);
}

}  // namespace nprh::http1
