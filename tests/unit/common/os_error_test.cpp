/*
 * Checks the text shown for system errors and the status a failed I/O call is reported with. The
 * text of a raw errno and of an error_code must agree for system errors, while codes of other
 * categories give their message alone. The tests share no state, and each table row is an input
 * with its exact expected result. The numbers in the texts, such as 98 and 125, are Linux errno
 * values.
 */
#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/json/error.hpp>
#include <cerrno>

namespace nprh {
namespace {

TEST(OsError, TextsNameTheSystemsDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
  // No errno has this value, so the C library's fallback text is used; the number shows twice,
  // once from that text and once from the suffix.
  EXPECT_EQ(os_error_text(100000), "Unknown error 100000 (os error 100000)");
  EXPECT_EQ(os_error_name_and_description(ESRCH), "ESRCH: No such process");
  EXPECT_EQ(os_error_name_and_description(EPERM), "EPERM: Operation not permitted");
}

// Only the system category's numbers are error numbers: Asio's end of file is value 2 of its
// own category and must not read as ENOENT.
TEST(OsError, ErrorCodesShowTheNumberForTheSystemCategoryOnly) {
  using boost::system::error_code;
  // The last row holds the same value 2 as the ENOENT row above, but in the generic category, so
  // it must print without a number.
  const std::pair<error_code, std::string_view> rows[] = {
      {boost::asio::error::address_in_use, "Address already in use (os error 98)"},
      {boost::asio::error::operation_aborted, "Operation canceled (os error 125)"},
      {error_code(ENOENT, boost::system::system_category()),
       "No such file or directory (os error 2)"},
      {error_code(100000, boost::system::system_category()),
       "Unknown error 100000 (os error 100000)"},
      {boost::asio::error::eof, "End of file"},
      {boost::json::error::syntax, "syntax error"},
      {error_code(ENOENT, boost::system::generic_category()), "No such file or directory"},
  };
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(os_error_text(error), text) << error.to_string();
  }
}

TEST(OsError, WriteFailuresMapToTheirStatus) {
  // Errors without a closer match end as unknown, such as a full disk (ENOSPC) or a read-only file
  // system (EROFS). ECONNABORTED has a status of its own, apart from the other connection errors,
  // which are unavailable.
  const std::pair<int, StatusCode> rows[] = {
      {EPERM, StatusCode::permission_denied},
      {EACCES, StatusCode::permission_denied},
      {ENOENT, StatusCode::not_found},
      {EINTR, StatusCode::internal},
      {EAGAIN, StatusCode::internal},
      {EPIPE, StatusCode::internal},
      {EEXIST, StatusCode::already_exists},
      {EINVAL, StatusCode::invalid_argument},
      {EADDRINUSE, StatusCode::unavailable},
      {EADDRNOTAVAIL, StatusCode::unavailable},
      {ECONNRESET, StatusCode::unavailable},
      {ENOTCONN, StatusCode::unavailable},
      {ECONNREFUSED, StatusCode::unavailable},
      {ECONNABORTED, StatusCode::aborted},
      {ETIMEDOUT, StatusCode::deadline_exceeded},
      {ENOSPC, StatusCode::unknown},
      {EIO, StatusCode::unknown},
      {EFBIG, StatusCode::unknown},
      {EDQUOT, StatusCode::unknown},
      {EROFS, StatusCode::unknown},
  };
  for (const auto& [error, code] : rows) {
    EXPECT_EQ(status_code_for_io_error(error), code) << os_error_text(error);
  }
}

}  // namespace
}  // namespace nprh
