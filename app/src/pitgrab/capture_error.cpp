/*
 * Turns the capture's errors into text. debug_form for a CaptureError visits the variant and
 * passes the held error to the overload for its type, which puts a variant name or field names
 * around the message. Messages go through quote_message, which walks the text one code point at a
 * time and escapes what would not print plainly. os_error_message gives the unquoted form that the
 * file writers put into their own errors.
 */
#include "pacefold/pitgrab/capture_error.hpp"

#include "io_error_kind.hpp"
#include "platform/output_file.hpp"

namespace pacefold::pitgrab {
namespace {

std::string_view bridge_variant_name(sim_bridge::BridgeErrorKind kind) {
  using K = sim_bridge::BridgeErrorKind;
  switch (kind) {
    case K::NotConnected:
      return "NotConnected";
    case K::UnsupportedPlatform:
      return "UnsupportedPlatform";
    case K::FeatureUnavailable:
      return "FeatureUnavailable";
    case K::ParseError:
      return "ParseError";
    case K::Timeout:
      return "Timeout";
    case K::AdapterUnavailable:
      return "AdapterUnavailable";
    case K::SimulatorError:
      return "SimulatorError";
    case K::Internal:
      return "Internal";
    case K::Other:
      break;
  }
  // Other leaves the switch by break, so it shares this return with a value outside the
  // enumerators. With no default label, a compiler that checks enum switches can report a kind
  // that is added but not named here.
  return "Other";
}

std::string_view store_variant_name(activity_store::StoreError::Kind kind) {
  using K = activity_store::StoreError::Kind;
  switch (kind) {
    case K::Database:
      return "Database";
    case K::Serialization:
      return "Serialization";
    case K::Io:
      return "Io";
    case K::NotFound:
      return "NotFound";
    case K::SessionNotFound:
      return "SessionNotFound";
    case K::NotInitialized:
      return "NotInitialized";
    case K::InvalidData:
      break;
  }
  return "InvalidData";
}

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as themselves (0x80..0xFF).
char32_t next_code_point(std::string_view text, std::size_t& i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return b0;
  }
  // The last continuation byte sits at i + extra, so that index must lie inside the text. A
  // sequence cut off at the end gives back its lead byte with length still 1.
  if (i + static_cast<std::size_t>(extra) >= text.size()) return b0;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return b0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // length grows only after the continuation bytes have passed, because quote_message takes length
  // 1 with a value of 0x80 or more as the sign of a bad byte.
  length = static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // Digits come lowest first and go in at the front, so 0x1B becomes 1b. Testing after the body
  // gives zero its one digit.
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

}  // namespace

std::string quote_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t cp = next_code_point(text, i, length);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // U+00E9 read from two bytes is copied as it stands, while a lone byte E9 has the same
        // value but length 1 and is escaped as e9.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (length == 1 && cp >= 0x80)) {
          // Control characters, and bytes that are not UTF-8, are shown by their number.
          append_hex_escape(out, cp);
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string os_error_message(const platform::Error& error) {
  if (error.os_code == 0) return error.text;
  return platform::os_error_text(error.os_code) + " (os error " + std::to_string(error.os_code) +
         ")";
}

std::string debug_form(const sim_bridge::BridgeError& error) {
  return std::string(bridge_variant_name(error.kind)) + "(" + quote_message(error.message) + ")";
}

std::string debug_form(const activity_store::StoreError& error) {
  // NotInitialized is shown bare, with no parentheses or detail.
  if (error.kind() == activity_store::StoreError::Kind::NotInitialized) return "NotInitialized";
  return std::string(store_variant_name(error.kind())) + "(" + quote_message(error.detail()) + ")";
}

std::string debug_form(const IoError& error) {
  return "Os { code: " + std::to_string(error.os_code) +
         ", kind: " + std::string(io_kind_name(error.os_code)) +
         ", message: " + quote_message(platform::os_error_text(error.os_code)) + " }";
}

std::string debug_form(const CaptureError& error) {
  struct Visit {
    std::string operator()(const MessageError& e) const { return quote_message(e.text); }
    std::string operator()(const sim_bridge::BridgeError& e) const { return debug_form(e); }
    std::string operator()(const activity_store::StoreError& e) const { return debug_form(e); }
    std::string operator()(const IoError& e) const { return debug_form(e); }
  };
  return std::visit(Visit{}, error);
}

}  // namespace pacefold::pitgrab
