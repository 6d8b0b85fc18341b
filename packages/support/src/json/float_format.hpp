// Internal: float text pieces shared by the writer and the error texts.
#pragma once

#include <cstddef>
#include <string>

namespace support::json {

// Long enough for any f64 text in the plain window ("-0.000001234567890123456" and the like).
inline constexpr std::size_t kMaxFloatText = 48;

namespace detail {

struct Decimal {
  bool negative = false;
  char digits[20];
  int count = 0;
  int exponent = 0;  // power of ten of the first digit
};

Decimal shortest_decimal(double v);
std::size_t write_f32(char* out, float v);
std::size_t write_f64(char* out, double v);
// The shortest digits of v always in plain notation with ".0" on whole values (how error texts
// show a floating point value).
std::string plain_f64(double v);

}  // namespace detail
}  // namespace support::json
