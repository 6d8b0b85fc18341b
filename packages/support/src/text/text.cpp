/*
 * Validates, repairs, trims and escapes UTF-8 text, and turns Windows-1252 bytes into UTF-8. The
 * validating, lossy and trimming functions walk the input through detail::utf8_sequence: a
 * positive result is the length of a well-formed sequence, a negative one the size of a bad
 * stretch, and the caller decides what a failure means. The cp1252 decoders map a byte to a code
 * point and hand it to append_utf8. The escaping functions build on append_control_escape and go
 * byte by byte. No state is kept between calls, and the trim functions return views into the
 * caller's buffer.
 */
#include "support/text.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "text/utf8_scan.hpp"

namespace support::text {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Windows-1252 0x80..0x9F; the unassigned five are U+0020.
constexpr char32_t kHigh[32] = {
    0x20AC, 0x0020, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x0020, 0x017D, 0x0020, 0x0020, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0020, 0x017E, 0x0178,
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = bytes_of(s);
  std::size_t i = 0;
  while (i < s.size()) {
    // The remaining size bounds the scan, so a sequence cut off by the end of s counts as
    // ill-formed. An empty s does not enter the loop and is valid.
    const int len = detail::utf8_sequence(p + i, s.size() - i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = bytes_of(s);
  std::size_t i = 0;
  // run marks the first byte not yet copied, so well-formed stretches are appended in one piece.
  // For 'a', 0xE2, 0x82, 'b' the scan gives 1, then -2: 'a' and one U+FFFD are written, run moves
  // to 3, and the final append adds 'b'.
  std::size_t run = 0;
  while (i < s.size()) {
    const int len = detail::utf8_sequence(p + i, s.size() - i);
    if (len > 0) {
      i += static_cast<std::size_t>(len);
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append(kReplacement, 3);
    i += static_cast<std::size_t>(-len);
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return decode_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  const auto* p = bytes_of(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const int len = detail::utf8_sequence(p + i, s.size() - i);
    // Ill-formed bytes stop the trimming and stay in the result; the length test comes first
    // because utf8_decode needs a well-formed sequence.
    if (len < 0 || !is_white_space(detail::utf8_decode(p + i, len))) break;
    i += static_cast<std::size_t>(len);
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  const auto* p = bytes_of(s);
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the lead byte of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    const int len = detail::utf8_sequence(p + start, end - start);
    // The sequence must fill the whole gap up to end. With 'a' followed by a stray 0x80, start
    // reaches the 'a' and len is 1 against a gap of 2, so trimming stops and both bytes stay.
    if (len < 0 || static_cast<std::size_t>(len) != end - start) break;
    if (!is_white_space(detail::utf8_decode(p + start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

char32_t cp1252_code_point(std::uint8_t b) {
  if (b >= 0x80 && b < 0xA0) return kHigh[b - 0x80];
  return b;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Surrogates have no UTF-8 form, so they become U+FFFD like values above 0x10FFFF. An ordinary
    // three-byte case is U+20AC, written as 0xE2 0x82 0xAC.
    if (c >= 0xD800 && c <= 0xDFFF) {
      out.append(kReplacement, 3);
      return;
    }
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.append(kReplacement, 3);
  }
}

std::string decode_cp1252(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    // The first zero byte ends the text, and whatever follows it is dropped.
    if (b == 0) break;
    append_utf8(out, cp1252_code_point(b));
  }
  return out;
}

std::string decode_cp1252(std::string_view bytes) {
  return decode_cp1252(std::span<const std::uint8_t>(bytes_of(bytes), bytes.size()));
}

namespace {

void append_hex_escape(std::string& out, char32_t value) {
  constexpr char hex[] = "0123456789abcdef";
  out += "\\u{";
  // Leading zero digits are skipped but the last digit stays: 0x1B stops at shift 4 and gives the
  // digits 1b, and 0 still gives one 0.
  int shift = 28;
  while (shift > 0 && (value >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
  out += "}";
}

// Characters that reorder or break the text around them (bidirectional embeddings, overrides,
// isolates and marks; line and paragraph separators): a log line showing them raw could be made
// to read as something else. Answers the code point and its UTF-8 length.
std::optional<std::pair<char32_t, std::size_t>> layout_control_at(std::string_view s,
                                                                  std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 1 < s.size() && at(0) == 0xD8 && at(1) == 0x9C) return std::pair{U'\u061C', 2};
  if (i + 2 >= s.size() || at(0) != 0xE2) return std::nullopt;
  // 0xE2 contributes 0x2000 and the two later bytes six bits each: 0xE2 0x80 0xAE gives U+202E.
  // The next test holds the second byte to 0x80 or 0x81, so c is used only from U+2000 to U+207F.
  const char32_t c = 0x2000 + ((char32_t{at(1)} & 0x3F) << 6) + (char32_t{at(2)} & 0x3F);
  if (at(1) < 0x80 || at(1) > 0x81 || (at(2) & 0xC0) != 0x80) return std::nullopt;
  const bool layout =
      c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  if (!layout) return std::nullopt;
  return std::pair{c, std::size_t{3}};
}

// Control characters as debug_quoted shows them; false for any other byte.
bool append_control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\0':
      out += "\\0";
      return true;
    default:
      if (c < 0x20 || c == 0x7F) {
        append_hex_escape(out, c);
        return true;
      }
      return false;
  }
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable and ill-formed bytes
  // are kept as they are.
  for (const unsigned char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!append_control_escape(out, c)) {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Unlike debug_quoted, this adds no surrounding quotes and leaves quotes and backslashes in the
// text alone.
std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C1 controls (U+0080 to U+009F) arrive as 0xC2 0x80..0x9F; terminals act on them too.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_hex_escape(out, next);
        ++i;
        continue;
      }
    }
    if (const auto layout = layout_control_at(s, i)) {
      append_hex_escape(out, layout->first);
      // The loop's own ++i covers the last byte of the sequence.
      i += layout->second - 1;
      continue;
    }
    if (!append_control_escape(out, c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace support::text
