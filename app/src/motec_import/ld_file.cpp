/*
 * Decodes the binary .ld log into header texts, a start time and channels of scaled values, and
 * supplies the size-capped file reader that the other parsers share. parse_ld_file reads the
 * header at fixed offsets, then follows a linked list of channel descriptors, each pointing to the
 * next one and to its own sample array. The small byte readers don't check bounds, so the parser
 * must prove that a range lies inside the file before it calls them. Offsets and counts from the
 * file are treated as claims and cut down to what the file can hold.
 */
#include "pacefold/motec_import/ld_file.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <support/file.hpp>
#include <support/text.hpp>
#include <unordered_set>

namespace pacefold::motec {

namespace {

// Covers every fixed header read below: the furthest, the comment at 0x624 with 64 bytes, ends at
// 0x664. After this one size check the header needs no others.
constexpr std::size_t kLdMinSize = 0x06E2;
constexpr std::size_t kLdDescriptorSize = 124;
constexpr std::size_t kLdEventBlockSize = 128;

// Little-endian whatever the host: bytes 34 12 give 0x1234. The caller must make sure that at + 1
// is inside the span.
std::uint16_t ld_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t ld_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t ld_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(ld_u32(b, at)) |
         (static_cast<std::uint64_t>(ld_u32(b, at + 4)) << 32);
}

// Text ends at the first zero byte, or fills the whole field if there is none. Bytes that aren't
// valid UTF-8 are replaced rather than refused.
std::string ld_text_of(std::span<const std::uint8_t> field) {
  const auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
  const auto text = support::text::decode_utf8_lossy(field.subspan(0, zero - field.begin()));
  return std::string(support::text::trim(text));
}

// Widens an IEEE half float by hand. 0xC100 has the sign set, exponent 16 and fraction 256, so it
// gives -(1 + 256/1024) * 2 = -2.5. Exponent 0 holds zero and the subnormals, exponent 31 infinity
// and NaN.
double ld_half(std::uint16_t h) {
  const int sign = (h >> 15) ? -1 : 1;
  const int exp = (h >> 10) & 0x1F;
  const int frac = h & 0x3FF;
  if (exp == 0) return sign * std::ldexp(static_cast<double>(frac), -24);
  if (exp == 31) return frac == 0 ? sign * INFINITY : NAN;
  return sign * std::ldexp(1.0 + frac / 1024.0, exp - 15);
}

enum class LdElement { F64, I16, I32, F16, F32 };

// Picks the sample format and its width in bytes. Sizes not named here fall back to four bytes, so
// type 7 with size 8 is read as F32. The width is never zero, which parse_ld_file relies on when
// it divides by it.
std::pair<LdElement, std::size_t> ld_element_kind(std::uint16_t type, std::uint16_t size) {
  if (type == 8) {
    if (size == 8) return {LdElement::F64, 8};
    if (size == 2) return {LdElement::I16, 2};
    return {LdElement::I32, 4};
  }
  if (type == 7) {
    if (size == 2) return {LdElement::F16, 2};
    return {LdElement::F32, 4};
  }
  if (size == 2) return {LdElement::I16, 2};
  return {LdElement::I32, 4};
}

// The whole element must lie inside the span. The casts to signed types matter: FF FF as I16 is
// -1, not 65535.
double ld_raw(std::span<const std::uint8_t> b, std::size_t at, LdElement kind) {
  switch (kind) {
    case LdElement::F64:
      return std::bit_cast<double>(ld_u64(b, at));
    case LdElement::I16:
      return static_cast<std::int16_t>(ld_u16(b, at));
    case LdElement::I32:
      return static_cast<std::int32_t>(ld_u32(b, at));
    case LdElement::F16:
      return ld_half(ld_u16(b, at));
    case LdElement::F32:
      return std::bit_cast<float>(ld_u32(b, at));
  }
  return 0;
}

// Reads one to `most` digits (at least `least`) into `out`; no blanks, no signs.
bool ld_number(std::string_view text, std::size_t& at, std::size_t least, std::size_t most,
               int& out) {
  // On failure neither `at` nor `out` changes. Callers ask for at most four digits, so the value
  // can't overflow.
  std::size_t n = 0;
  int value = 0;
  while (n < most && at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') {
    value = value * 10 + (text[at + n] - '0');
    ++n;
  }
  if (n < least) return false;
  at += n;
  out = value;
  return true;
}

bool ld_literal(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// The month must already be known to be 1 to 12, as it indexes the table. 2024 and 2000 have a 29
// February, 1900 doesn't.
int ld_days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Whole decoded text "d/m/Y H:M:S" or "d/m/Y H:M", on a real calendar day; anything else
// (trailing text, blanks or signs inside, 31 February) is none.
std::optional<LdDateTime> ld_parse_start(const std::string& date, const std::string& time) {
  const std::string joined = date + " " + time;
  const std::string_view text = joined;
  LdDateTime t;
  std::size_t at = 0;
  if (!ld_number(text, at, 1, 2, t.day) || !ld_literal(text, at, '/') ||
      !ld_number(text, at, 1, 2, t.month) || !ld_literal(text, at, '/') ||
      !ld_number(text, at, 4, 4, t.year) || !ld_literal(text, at, ' ') ||
      !ld_number(text, at, 1, 2, t.hour) || !ld_literal(text, at, ':') ||
      !ld_number(text, at, 1, 2, t.minute)) {
    return std::nullopt;
  }
  // Seconds may be missing, but once anything follows the minutes it must be a colon and a number.
  if (at < text.size() && (!ld_literal(text, at, ':') || !ld_number(text, at, 1, 2, t.second))) {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The month is tested first, so that ld_days_in_month is never called with a bad index. A second
  // of 60 is let through.
  const bool valid = t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                     t.day <= ld_days_in_month(t.year, t.month) && t.hour <= 23 && t.minute <= 59 &&
                     t.second <= 60;
  if (!valid) return std::nullopt;
  return t;
}

}  // namespace

std::string read_ld_string(std::span<const std::uint8_t> bytes, std::size_t pos,
                           std::size_t width) {
  // Compares by subtraction, since pos + width could wrap. A field that doesn't fit completely
  // gives an empty string.
  if (pos > bytes.size() || width > bytes.size() - pos) return {};
  return ld_text_of(bytes.subspan(pos, width));
}

// Unlike read_ld_string, this shortens a field that runs past the end of the file. Offset 0 means
// there is no text.
std::string read_ld_string_bounded(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset == 0 || offset >= bytes.size()) return {};
  return ld_text_of(bytes.subspan(offset, std::min<std::size_t>(64, bytes.size() - offset)));
}

std::expected<LdFile, std::string> parse_ld_file(std::span<const std::uint8_t> bytes) {
  return parse_ld_file(bytes, [](std::string_view) { return true; });
}

// `wanted` decides only whose samples are decoded. Other named channels are still listed with
// rate, name and unit, but without values.
std::expected<LdFile, std::string> parse_ld_file(
    std::span<const std::uint8_t> bytes, const std::function<bool(std::string_view)>& wanted) {
  if (bytes.size() < kLdMinSize)
    return std::unexpected(std::string("File too small for MoTeC .ld"));
  const std::size_t len = bytes.size();
  LdFile ld;
  const std::uint32_t first = ld_u32(bytes, 0x08);
  const std::uint32_t event = ld_u32(bytes, 0x24);
  ld.logStart = ld_parse_start(read_ld_string(bytes, 0x5E, 16), read_ld_string(bytes, 0x7E, 16));
  ld.driver = read_ld_string(bytes, 0x9E, 64);
  ld.vehicle = read_ld_string(bytes, 0xDE, 64);
  ld.venue = read_ld_string(bytes, 0x15E, 64);
  ld.comment = read_ld_string(bytes, 0x624, 64);
  // Widened to 64 bits so that an offset near the 32-bit limit can't wrap and pass the test.
  if (event != 0 && static_cast<std::uint64_t>(event) + kLdEventBlockSize < len) {
    ld.eventName = read_ld_string_bounded(bytes, event);
    ld.session = read_ld_string_bounded(bytes, static_cast<std::size_t>(event) + 64);
  }

  // A chain that comes back to a descriptor already read ends there: no file can make us loop.
  std::unordered_set<std::uint32_t> seen;
  // The sample arrays of a real log do not overlap, so all its values together number fewer
  // than its bytes. Descriptors that all point at the same bytes would otherwise decode them
  // again and again: memory would grow with the square of the file's size.
  std::size_t budget = len;
  // Held in 64 bits for the same reason: cur + kLdDescriptorSize must not wrap. The size test also
  // covers every field read from the descriptor.
  std::uint64_t cur = first;
  while (cur != 0 && cur + kLdDescriptorSize <= len &&
         seen.insert(static_cast<std::uint32_t>(cur)).second) {
    const std::size_t d = static_cast<std::size_t>(cur);
    const std::uint32_t next = ld_u32(bytes, d + 4);
    const std::uint32_t data = ld_u32(bytes, d + 8);
    const std::uint32_t count = ld_u32(bytes, d + 12);
    const auto [kind, step] = ld_element_kind(ld_u16(bytes, d + 18), ld_u16(bytes, d + 20));
    LdChannel ch;
    ch.rate = ld_u16(bytes, d + 22);
    const double shift = static_cast<std::int16_t>(ld_u16(bytes, d + 24));
    const auto mul_raw = static_cast<std::int16_t>(ld_u16(bytes, d + 26));
    const auto scale_raw = static_cast<std::int16_t>(ld_u16(bytes, d + 28));
    const auto places = static_cast<std::int16_t>(ld_u16(bytes, d + 30));
    ch.name = read_ld_string(bytes, d + 32, 32);
    ch.unit = read_ld_string(bytes, d + 72, 12);
    // Until one named channel has been stored, samples are decoded whatever `wanted` says.
    const bool decode = ld.channels.empty() || wanted(ch.name);
    if (decode && data != 0 && data < len && count != 0) {
      // A zero multiplier or scale counts as 1, which also keeps the division by s defined.
      const double m = mul_raw == 0 ? 1.0 : mul_raw;
      const double s = scale_raw == 0 ? 1.0 : scale_raw;
      const double p = std::pow(10.0, -static_cast<double>(places));
      // Never more room than the file's remaining bytes can fill.
      const std::size_t whole = (len - data) / step;
      // Takes the smallest of the claimed count, what fits before the end of the file, and what is
      // left of the budget. With 100 bytes left, two-byte samples and a count of 80, n is 50.
      const std::size_t n = std::min({static_cast<std::size_t>(count), whole, budget});
      budget -= n;
      ch.values.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double r = ld_raw(bytes, data + i * step, kind);
        // The order matters, as the shift comes before the multiplier. Raw 250 with scale 1, one
        // decimal place, shift 5 and multiplier 2 gives (25 + 5) * 2 = 60.
        ch.values.push_back(((r / s) * p + shift) * m);
      }
    }
    // A descriptor without a name is dropped, but the chain still goes on through it.
    if (!ch.name.empty()) ld.channels.push_back(std::move(ch));
    if (next == 0 || next == cur) break;
    cur = next;
  }
  return ld;
}

std::expected<std::vector<std::uint8_t>, std::string> read_motec_file(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  using support::file::FileError;
  // The limit is clamped so that it fits size_t on platforms where that is narrower than 64 bits.
  auto text = support::file::read_regular_file(
      path, static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX - 1)));
  if (!text) {
    switch (text.error().kind) {
      case FileError::Kind::not_regular:
        return std::unexpected(std::string("Not a regular file"));
      case FileError::Kind::too_large:
        return std::unexpected(std::string("File too large"));
      default:
        return std::unexpected(std::string(std::strerror(text.error().os_code)));
    }
  }
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace pacefold::motec
