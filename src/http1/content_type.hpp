#pragma once
// Whether a "content-type" value names a JSON media type: type "application" with subtype
// "json" or any subtype with the "+json" suffix, compared without regard to case, optionally
// followed by well-formed parameters (name=token or name="quoted").

#include <boost/beast/http/fields.hpp>
#include <string_view>

namespace nprh::http1 {

[[nodiscard]] bool is_json_media_type(std::string_view content_type) noexcept;

// The first content-type header names JSON; false without one.
[[nodiscard]] bool has_json_content_type(const boost::beast::http::fields& headers) noexcept;

}  // namespace nprh::http1
