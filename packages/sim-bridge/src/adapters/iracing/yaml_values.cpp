/*
 * Turns nodes of the parsed session text into plain C++ values and does the small text work on
 * strings. The node readers accept a null node, so the result of a failed lookup can be passed
 * straight in: the real reader then gives 0 and the others an empty optional. Tokenising and
 * lower-casing walk UTF-8 through one shared decoder, which moves the caller's index past each
 * character.
 */
#include "yaml_values.hpp"

#include <clocale>
#include <cwctype>
#include <support/text.hpp>
#if defined(_WIN32)
#include <windows.h>
#endif

namespace sim_bridge::iracing {
namespace {

// Decodes one UTF-8 sequence of well-formed text (what the session text decoder produced).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte fixes how many bytes follow. 0xC3 is below 0xE0, so one follows, and 0xC3 0xA9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  std::size_t extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return c;
}

#if defined(_WIN32)
// The system's own case mapping of a UTF-16 unit (characters outside the basic plane stay).
char32_t lower_code_point(char32_t c) {
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  wchar_t unit = static_cast<wchar_t>(c);
  ::CharLowerBuffW(&unit, 1);
  return static_cast<char32_t>(unit);
}
#else
locale_t unicode_locale() {
  // Created on the first call and kept for the life of the process. When the locale can't be
  // created, the caller returns characters unchanged, so only ASCII is lower-cased.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

char32_t lower_code_point(char32_t c) {
  if (locale_t loc = unicode_locale(); loc != locale_t(0)) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  }
  return c;
}
#endif

}  // namespace

float yaml_real_f32(const YamlNode* node) {
  if (node == nullptr) return 0.0f;
  return static_cast<float>(node->real().value_or(0.0));
}

std::optional<std::int64_t> yaml_i64(const YamlNode* node) {
  if (node == nullptr) return std::nullopt;
  return node->integer();
}

std::optional<std::int32_t> yaml_i32(const YamlNode* node) {
  auto v = yaml_i64(node);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

std::optional<std::string> yaml_text(const YamlNode* node) {
  if (node == nullptr) return std::nullopt;
  if (auto t = node->text()) return std::string(*t);
  return std::nullopt;
}

std::optional<std::int32_t> parse_decimal_i32(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so a long input can't overflow the 64-bit value. The limit is one
    // above the largest i32 because the sign comes later: "-2147483648" passes, while "2147483648"
    // is refused by the last check.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string_view trim_unicode(std::string_view text) { return support::text::trim(text); }

std::string_view first_token(std::string_view text) {
  // The text's size stands for "no token begun yet", since no character can start there.
  std::size_t begin = text.size();
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    const bool space = support::text::is_white_space(c);
    if (begin == text.size()) {
      if (!space) begin = at;
    } else if (space) {
      return text.substr(begin, at - begin);
    }
  }
  return begin == text.size() ? std::string_view{} : text.substr(begin);
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    support::text::append_utf8(out, lower_code_point(next_code_point(text, i)));
  }
  return out;
}

}  // namespace sim_bridge::iracing
