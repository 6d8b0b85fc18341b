// Text helpers for bytes that come from outside: lossy UTF-8, Unicode white space, Windows-1252.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Well-formed UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// subpart, the usual "lossy" rule).
std::string decode_utf8_lossy(std::string_view bytes);
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Remove leading / trailing / both Unicode White_Space from UTF-8 text.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// Windows-1252 to UTF-8: stops before the first NUL byte or after the area's end; the five bytes
// the code page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+0020. Never fails.
std::string decode_cp1252(std::span<const std::uint8_t> bytes);
std::string decode_cp1252(std::string_view bytes);
// The code point one Windows-1252 byte stands for (with the unassigned bytes as U+0020).
char32_t cp1252_code_point(std::uint8_t byte);

// Appends the UTF-8 encoding of a scalar value (surrogates and values above U+10FFFF become
// U+FFFD).
void append_utf8(std::string& out, char32_t c);

// A string as error texts and log lines show it: between double quotes, with quotes and
// backslashes escaped, "\n", "\r", "\t" and "\0" as such, other control characters as
// "\u{1f}". Bytes from U+0080 up pass through unchanged.
std::string debug_quoted(std::string_view s);

// A string as one log line may carry it: control characters (C0, DEL and C1) escaped as
// debug_quoted shows them, and so are the characters that reorder or break the text around them
// (U+061C, U+200E, U+200F, U+2028 to U+202E, U+2066 to U+2069, as "\u{202e}"); everything else
// unchanged, no quotes added. An outside text cannot start a forged line, send terminal commands
// or make the line read as something else through it.
std::string escape_controls(std::string_view s);

}  // namespace support::text
