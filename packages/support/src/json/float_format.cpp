// Shortest round-trip float text in the system's layout: the shortest digits come from a
// shortest-round-trip algorithm; the layout (plain window, ".0", exponent sign) is laid on top.
#include "json/float_format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#if FMT_VERSION >= 80000 && FMT_VERSION < 120000
// Turns floats and doubles into text. split() reduces a value to its shortest digits and the
// exponent of the first one, and layout() arranges these plainly or with an exponent, depending on
// the window its caller passes. write_float() and plain_f64() answer zero, NaN and the infinities
// themselves before they call split(), while shortest_decimal() makes no such check. The buffer
// writers add no terminator; they report a length or an end pointer.
#define PF_HAVE_DRAGONBOX 1
#endif

#include "support/json.hpp"

namespace support::json {
namespace detail {

namespace {

// Shortest digits and the decimal exponent of the first. fmt's Dragonbox gives them directly (and
// about four times faster than parsing std::to_chars' scientific text, which is the fallback).
template <class F>
Decimal split(F v) {
  Decimal d{};
  d.negative = std::signbit(v);
#if defined(PF_HAVE_DRAGONBOX)
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  d.count = static_cast<int>(write_u64(d.digits, dec.significand) - d.digits);
  // The significand's exponent belongs to its last digit, so it is moved to the first: 1234.5
  // comes as 12345 with exponent -1, and -1 + 5 - 1 gives 3.
  d.exponent = dec.exponent + d.count - 1;
#else
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool neg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = neg ? -e : e;
#endif
  return d;
}

// Both bounds are inclusive and compare with the exponent of the first digit. The caller provides
// the room; nothing here checks it.
char* layout(char* out, const Decimal& d, int lo, int hi) {
  if (d.negative) *out++ = '-';
  const int n = d.count;
  const int e = d.exponent;
  if (e >= lo && e <= hi) {
    if (e < 0) {
      *out++ = '0';
      *out++ = '.';
      // One zero for each place between the point and the first digit: 0.0015 has e = -3, so two
      // zeros precede "15".
      for (int i = -1; i > e; --i) *out++ = '0';
      std::memcpy(out, d.digits, n);
      out += n;
    } else if (e + 1 >= n) {
      std::memcpy(out, d.digits, n);
      out += n;
      // Fills up to the units place: 1500 has digits "15" and e = 3, so two zeros follow, then
      // ".0".
      for (int i = n; i <= e; ++i) *out++ = '0';
      *out++ = '.';
      *out++ = '0';
    } else {
      std::memcpy(out, d.digits, e + 1);
      out += e + 1;
      *out++ = '.';
      std::memcpy(out, d.digits + e + 1, n - e - 1);
      out += n - e - 1;
    }
    return out;
  }
  *out++ = d.digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, d.digits + 1, n - 1);
    out += n - 1;
  }
  *out++ = 'e';
  *out++ = e < 0 ? '-' : '+';
  // The exponent gets no padding, as in "1e-7". A double's has at most three digits, so 8 bytes
  // suffice.
  auto r = std::to_chars(out, out + 8, e < 0 ? -e : e);
  return r.ptr;
}

template <class F>
std::size_t write_float(char* out, F v, int lo, int hi) {
  // JSON has no notation for NaN or the infinities, so they become null.
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(out, "-0.0", 4);
      return 4;
    }
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  return static_cast<std::size_t>(layout(out, split(v), lo, hi) - out);
}

}  // namespace

Decimal shortest_decimal(double v) { return split(v); }

// With this window 1e12f is written as "1000000000000.0" and 1e13f as "1e+13".
std::size_t write_f32(char* out, float v) { return write_float(out, v, -6, 12); }
std::size_t write_f64(char* out, double v) { return write_float(out, v, -5, 15); }

// Returns a string because the length is not bounded by kMaxFloatText: 1e300 takes 301 digits plus
// ".0".
std::string plain_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Plain notation at any magnitude, as a diagnostic text.
  Decimal d = split(v);
  std::string s;
  if (d.negative) s.push_back('-');
  const int n = d.count;
  const int e = d.exponent;
  if (e < 0) {
    s.append("0.");
    s.append(static_cast<std::size_t>(-e - 1), '0');
    s.append(d.digits, n);
  } else if (e + 1 >= n) {
    s.append(d.digits, n);
    s.append(static_cast<std::size_t>(e + 1 - n), '0');
    s.append(".0");
  } else {
    s.append(d.digits, e + 1);
    s.push_back('.');
    s.append(d.digits + e + 1, n - e - 1);
  }
  return s;
}

}  // namespace detail

static_assert(kMaxF32Text <= kMaxFloatText && kMaxF64Text <= kMaxFloatText);
char* write_f32(char* out, float v) { return out + detail::write_f32(out, v); }
char* write_f64(char* out, double v) { return out + detail::write_f64(out, v); }

void append_f32(std::string& out, float v) {
  char buf[kMaxFloatText];
  out.append(buf, detail::write_f32(buf, v));
}
void append_f64(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, detail::write_f64(buf, v));
}
std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}
std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

}  // namespace support::json
