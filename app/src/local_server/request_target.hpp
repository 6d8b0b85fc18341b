// Taking a raw request target apart: the path into its still-encoded segments, percent-decoding,
// and the form-encoded query read the way the routes' query records expect.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pacefold::local_api {

struct SplitTarget {
  std::string_view path;   // up to the first "?"
  std::string_view query;  // after it; empty without one
};
SplitTarget split_target(std::string_view target);

// The segments between the slashes of a path that begins with "/" (nothing otherwise). Empty
// segments are kept, so "/api/sessions/" has a last segment "".
std::optional<std::vector<std::string_view>> path_segments(std::string_view path);

// %XX becomes its byte; a "%" not followed by two hex digits stays as it is. With
// plus_as_space, "+" becomes " " (query strings).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// A path parameter: percent-decoded and valid UTF-8, else the reason of the 400 reply.
std::expected<std::string, std::string> decode_path_param(std::string_view raw);

// The decoded key/value pairs of an application/x-www-form-urlencoded query, in order; empty
// pieces skipped, a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Integer texts as the query records read them: an optional sign, then one or more decimal
// digits. The error is the fixed reason ("cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type", "number too small to fit
// in target type").
std::expected<std::int32_t, std::string> parse_i32(std::string_view text);
// No "-" sign.
std::expected<std::uint16_t, std::string> parse_u16(std::string_view text);
// Exactly "true" or "false".
std::expected<bool, std::string> parse_bool(std::string_view text);

// "Failed to deserialize query string: " + reason.
std::string query_rejection(std::string_view reason);
// "duplicate field `<key>`"
std::string duplicate_field(std::string_view key);

}  // namespace pacefold::local_api
