/*
 * Turns errno values into message texts and status codes. Both text forms take their wording from
 * description(), so one number reads alike in each, and the error_code overload hands
 * system-category errors on to the int overload. The status mapping is a separate table that uses
 * no text. Nothing here keeps state.
 */
#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace nprh {
namespace {

// strerrordesc_np, unlike strerror, is thread-safe and ignores the locale.
std::string description(int error_number) {
  const char* text = ::strerrordesc_np(error_number);
  // A null text means the C library does not know the number. For 9999 this gives "Unknown error
  // 9999", and os_error_text then yields "Unknown error 9999 (os error 9999)".
  if (text == nullptr) return fmt::format("Unknown error {}", error_number);
  return text;
}

}  // namespace

boost::system::error_code system_error_code(int error_number) noexcept {
  return {error_number, boost::system::system_category()};
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", description(error_number), error_number);
}

std::string os_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return os_error_text(error.value());
  return error.message();
}

std::string os_error_name_and_description(int error_number) {
  const char* name = ::strerrorname_np(error_number);
  // Without a name there is no description to pair it with, so the fallback replaces the whole
  // "name: text" form.
  if (name == nullptr) return fmt::format("Unknown error {}", error_number);
  return fmt::format("{}: {}", name, description(error_number));
}

StatusCode status_code_for_io_error(int error_number) noexcept {
  switch (error_number) {
    case EPERM:
    case EACCES:
      return StatusCode::permission_denied;
    case ENOENT:
      return StatusCode::not_found;
    case EINTR:
    case EAGAIN:
    case EPIPE:
      return StatusCode::internal;
    case EEXIST:
      return StatusCode::already_exists;
    case EINVAL:
      return StatusCode::invalid_argument;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
      return StatusCode::unavailable;
    case ECONNABORTED:
      return StatusCode::aborted;
    case ETIMEDOUT:
      return StatusCode::deadline_exceeded;
    default:
      return StatusCode::unknown;
  }
}

}  // namespace nprh
