#pragma once
// Texts of operating-system errors, as every message that embeds one shows them.

#include <string>

#include "common/status.hpp"

namespace nprh {

// "No such file or directory (os error 2)"
[[nodiscard]] std::string os_error_text(int error_number);

// "ESRCH: No such process"
[[nodiscard]] std::string os_error_name_and_description(int error_number);

// The status that a failed write reports, by error number: permissions, missing files and
// network-like errors have their own codes, everything else (a full disk among them) is UNKNOWN.
[[nodiscard]] StatusCode status_code_for_io_error(int error_number) noexcept;

}  // namespace nprh
