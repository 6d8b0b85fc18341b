/*
 * Turns the raw text of a request target into values the routes can use. A target is cut at its
 * "?", the path is split on slashes and its parameters decoded, while the query becomes decoded
 * pairs whose values go through strict integer and boolean readers. Splitting has to come before
 * decoding, so that an encoded separator such as %2F or %26 stays data. The splitting functions
 * return views into the caller's text, which must outlive them.
 */
#include "request_target.hpp"

#include <support/text.hpp>

namespace pacefold::local_api {

namespace {

// Returns -1 for anything but a hex digit, which percent_decode tests before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits after an optional sign into a magnitude, or the reason it is not an integer text.
std::expected<std::pair<bool, std::uint64_t>, std::string> parse_integer(
    std::string_view text, bool allow_minus, std::uint64_t max, std::uint64_t min_magnitude) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || (allow_minus && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A lone sign gets the bad-digit reason; the empty-string reason is kept for a text with
    // nothing in it.
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  const std::uint64_t limit = negative ? min_magnitude : max;
  // Digit by digit, so whichever comes first, a bad character or the overflow, is reported.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // Checking after each digit keeps value at or below limit, and the limits passed here are at
    // most 2147483648, so the next multiplication cannot overflow 64 bits.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
  }
  return std::pair{negative, value};
}

}  // namespace

SplitTarget split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::vector<std::string_view>> path_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    // Without a further slash the count is npos and substr takes the rest: "/a/b" gives "a" and
    // "b", and "/" gives one empty segment.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "%4" at the end is copied as it stands. Decoded bytes are not scanned again, so "%2541"
    // becomes "%41" and not "A".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::expected<std::string, std::string> decode_path_param(std::string_view raw) {
  std::string decoded = percent_decode(raw);
  // Checked after decoding, because "%FF" is plain ASCII until its byte appears. The error quotes
  // the raw text, never the invalid bytes.
  if (!support::text::is_valid_utf8(decoded)) {
    return std::unexpected("Invalid URL: Cannot parse `" + std::string(raw) +
                           "` to a `String`: not valid UTF-8 after percent-decoding");
  }
  return decoded;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" divides the piece: "a=b=c" gives the value "b=c".
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percent_decode(piece, true), std::string{});
    } else {
      pairs.emplace_back(percent_decode(piece.substr(0, eq), true),
                         percent_decode(piece.substr(eq + 1), true));
    }
  }
  return pairs;
}

std::expected<std::int32_t, std::string> parse_i32(std::string_view text) {
  auto parsed = parse_integer(text, true, 2147483647ull, 2147483648ull);
  if (!parsed) return std::unexpected(parsed.error());
  const auto [negative, magnitude] = *parsed;
  // Negated in 64 bits, because the magnitude 2147483648 of the smallest value has no positive
  // int32_t.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
  // With the minus sign disallowed, "-1" fails as an invalid digit and the last argument is never
  // used.
  auto parsed = parse_integer(text, false, 65535, 0);
  if (!parsed) return std::unexpected(parsed.error());
  return static_cast<std::uint16_t>(parsed->second);
}

std::expected<bool, std::string> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected("provided string was not `true` or `false`");
}

std::string query_rejection(std::string_view reason) {
  return "Failed to deserialize query string: " + std::string(reason);
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

}  // namespace pacefold::local_api
