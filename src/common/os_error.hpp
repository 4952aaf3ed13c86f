#pragma once
// Texts of operating-system errors, as every message that embeds one shows them.

#include <boost/system/error_code.hpp>
#include <string>

#include "common/status.hpp"

namespace nprh {

// An error number as an error of the system category, the error of every failed system call.
[[nodiscard]] boost::system::error_code system_error_code(int error_number) noexcept;

// "No such file or directory (os error 2)"
[[nodiscard]] std::string os_error_text(int error_number);

// The same text for an error of the system category. Errors of other categories (a stream's
// end of file, a parser's error) have numbers of their own that are no error number: they show
// their message alone, "End of file" rather than "(os error 2)".
[[nodiscard]] std::string os_error_text(const boost::system::error_code& error);

// "ESRCH: No such process"
[[nodiscard]] std::string os_error_name_and_description(int error_number);

// The status that a failed write reports, by error number: permissions, missing files and
// network-like errors have their own codes, everything else (a full disk among them) is UNKNOWN.
[[nodiscard]] StatusCode status_code_for_io_error(int error_number) noexcept;

}  // namespace nprh
