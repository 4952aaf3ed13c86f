#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace nprh {
namespace {

TEST(OsError, TextsNameTheSystemsDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(os_error_text(100000), "Unknown error 100000 (os error 100000)");
  EXPECT_EQ(os_error_name_and_description(ESRCH), "ESRCH: No such process");
  EXPECT_EQ(os_error_name_and_description(EPERM), "EPERM: Operation not permitted");
}

TEST(OsError, WriteFailuresMapToTheirStatus) {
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
