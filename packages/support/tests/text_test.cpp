#include "support/text.hpp"

#include <gtest/gtest.h>

namespace text = support::text;

namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalBadSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},  // cut 4-byte sequence: one
      {"\xF0\x9F\x98"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong NUL: two
      {"\xED\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(text::decode_utf8_lossy(in), want);
    EXPECT_EQ(text::is_valid_utf8(in), in == want);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t\r\n\v\f x y \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "x y");
  EXPECT_EQ(text::trim("\xC2\x85"
                       "a\xE2\x80\x8A"),
            "a");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(text::trim("\xE2\x80\x8B"
                       "a\xEF\xBB\xBF"),
            "\xE2\x80\x8B"
            "a\xEF\xBB\xBF");
  EXPECT_EQ(text::trim_start("  a  "), "a  ");
  EXPECT_EQ(text::trim_end("  a  "), "  a");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\x80 "), "\x80");  // a stray byte is kept, not misread
}

TEST(Text, Cp1252) {
  const std::uint8_t bytes[] = {'A',  0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D,
                                0x9F, 0xA0, 0xE9, 0xFF, 0,    'Z'};
  EXPECT_EQ(text::decode_cp1252(std::span<const std::uint8_t>(bytes)),
            "A\xE2\x82\xAC     \xC5\xB8\xC2\xA0\xC3\xA9\xC3\xBF");
  EXPECT_EQ(text::decode_cp1252(std::span<const std::uint8_t>(bytes, 1)), "A");
  EXPECT_EQ(text::decode_cp1252(std::span<const std::uint8_t>()), "");
  // Every byte maps to a character (no NUL in the area).
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_TRUE(text::is_valid_utf8(text::decode_cp1252(std::string_view(&c, 1)))) << b;
  }
  EXPECT_EQ(text::cp1252_code_point(0x99), U'\u2122');
  EXPECT_EQ(text::cp1252_code_point(0x8A), U'\u0160');
}

TEST(Text, DebugQuotedEscapesWhatWouldBreakALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(C:\Users\a "b")", R"("C:\\Users\\a \"b\"")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // UTF-8 passes through
  };
  for (const auto& [in, shown] : cases) EXPECT_EQ(text::debug_quoted(in), shown) << shown;
}

TEST(Text, EscapeControlsKeepsOutsideTextOnOneLogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"pacefold://auth/callback", "pacefold://auth/callback"},
      {"a\n2026-01-01T00:00:00Z  INFO forged: x", R"(a\n2026-01-01T00:00:00Z  INFO forged: x)"},
      {"\x1b[31mred\r\x07", R"(\u{1b}[31mred\r\u{7})"},
      {std::string("x\0y", 3), R"(x\0y)"},
      {"\xC2\x9B"
       "2J \xC2\x85",
       R"(\u{9b}2J \u{85})"},  // C1 controls as UTF-8
      {"caf\xC3\xA9 \"q\" C:\\x", "caf\xC3\xA9 \"q\" C:\\x"},
      // Bidirectional controls and separators: "user\u202Egpj.exe" must not show as "userexe.jpg".
      {"user\u202Egpj.exe", R"(user\u{202e}gpj.exe)"},
      {"\u202A\u202B\u202C\u202D", R"(\u{202a}\u{202b}\u{202c}\u{202d})"},
      {"\u2066a\u2067b\u2068c\u2069", R"(\u{2066}a\u{2067}b\u{2068}c\u{2069})"},
      {"\u200E\u200F\u061C", R"(\u{200e}\u{200f}\u{61c})"},
      {"a\u2028b\u2029c", R"(a\u{2028}b\u{2029}c)"},
      // Their neighbours are ordinary text.
      {"\u2027\u202F\u2065\u206A\u200D\u2014\u061B", "\u2027\u202F\u2065\u206A\u200D\u2014\u061B"},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  for (const auto& [in, shown] : cases) EXPECT_EQ(text::escape_controls(in), shown) << shown;
}

}  // namespace
