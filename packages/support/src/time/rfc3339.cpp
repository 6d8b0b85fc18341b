/*
 * Converts SystemTime to and from RFC 3339 and SQL-style text, and to and from whole Unix seconds
 * and milliseconds. Formatting goes through split, which breaks an instant into UTC calendar
 * fields, and then through the append helpers. Parsing moves a Cursor over the text field by
 * field, stops at the first failure, and hands the numbers to build, which checks their ranges and
 * subtracts the offset. Failures come back as short texts without a position.
 */
#include <cstdio>

#include "support/time.hpp"

namespace support::time {

namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0..999'999'999
};

Civil split(SystemTime t) {
  // Flooring, not truncating, keeps the time of day from going negative before 1970: one
  // nanosecond before the epoch gives 1969-12-31, 23:59:59 and 999'999'999 nanos.
  const auto d = floor<days>(t);
  const year_month_day ymd{sys_days{d}};
  const Nanos tod = t - d;
  const auto secs = duration_cast<seconds>(tod).count();
  return Civil{static_cast<int>(ymd.year()),          static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),      static_cast<unsigned>(secs / 3600),
               static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
               (tod - seconds(secs)).count()};
}

void append_date_time(std::string& out, const Civil& c, char sep) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", c.year, c.month,
                              c.day, sep, c.hour, c.minute, c.second);
  out.append(buf, static_cast<std::size_t>(n));
}

void append_fraction(std::string& out, std::int64_t nanos, int digits) {
  char buf[16];
  std::int64_t v = nanos;
  // Division drops the finer digits and the format pads with zeros on the left: 5'000'000 nanos
  // with 3 digits becomes 5 and prints as .005.
  if (digits == 3) v /= 1'000'000;
  if (digits == 6) v /= 1'000;
  const int n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, static_cast<long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

// A tiny cursor over the text with the error kinds of the reference parser.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  const char* error = nullptr;

  // Keeps the first error and returns false, so the && chains in the parsers stop there and
  // c.error is set whenever a chain fails.
  bool fail(const char* e) {
    if (error == nullptr) error = e;
    return false;
  }
  bool digits(int count, int& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      if (i >= s.size()) return fail("premature end of input");
      const char c = s[i];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      out = out * 10 + (c - '0');
      ++i;
    }
    return true;
  }
  bool expect(char c) {
    if (i >= s.size()) return fail("premature end of input");
    if (s[i] != c) return fail("input contains invalid characters");
    ++i;
    return true;
  }
};

std::expected<SystemTime, std::string> build(int y, int mo, int d, int h, int mi, int sec,
                                             std::int64_t nanos, int offset_minutes) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Second 60 is allowed and carries over, so 23:59:60 becomes 00:00:00 of the next day. An offset
  // of 23:59 is 1439 minutes and passes; 24:00 is 1440 and does not.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60 || offset_minutes <= -24 * 60 ||
      offset_minutes >= 24 * 60) {
    return std::unexpected(std::string("input is out of range"));
  }
  SystemTime t = sys_days{ymd} + hours(h) + minutes(mi) + seconds(sec) + Nanos(nanos);
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 12:00 at +02:00 is
  // 10:00 UTC.
  return t - minutes(offset_minutes);
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  const Civil c = split(t);
  std::string out;
  out.reserve(36);
  append_date_time(out, c, 'T');
  if (c.nanos != 0) {
    // Picks the fewest of 3, 6 or 9 digits that lose nothing: 500'000'000 prints as .500 and 1'500
    // as .000001500. A whole second prints no fraction.
    const int digits = c.nanos % 1'000'000 == 0 ? 3 : (c.nanos % 1'000 == 0 ? 6 : 9);
    append_fraction(out, c.nanos, digits);
  }
  out.append("+00:00");
  return out;
}

std::string format_rfc3339_micros_z(SystemTime t) {
  const Civil c = split(t);
  std::string out;
  out.reserve(32);
  append_date_time(out, c, 'T');
  append_fraction(out, c.nanos / 1000 * 1000, 6);
  out.push_back('Z');
  return out;
}

std::string format_sql_timestamp(SystemTime t) {
  std::string out;
  // Fractions of a second are dropped and no zone is written; parse_sql_timestamp reads such text
  // back as UTC.
  append_date_time(out, split(t), ' ');
  return out;
}

std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, sec;
  if (!(c.digits(4, y) && c.expect('-') && c.digits(2, mo) && c.expect('-') && c.digits(2, d))) {
    return std::unexpected(std::string(c.error));
  }
  if (c.i >= text.size()) return std::unexpected(std::string("premature end of input"));
  const char sep = text[c.i];
  if (sep != 'T' && sep != 't' && sep != ' ') {
    return std::unexpected(std::string("input contains invalid characters"));
  }
  ++c.i;
  if (!(c.digits(2, h) && c.expect(':') && c.digits(2, mi) && c.expect(':') && c.digits(2, sec))) {
    return std::unexpected(std::string(c.error));
  }
  std::int64_t nanos = 0;
  if (c.i < text.size() && text[c.i] == '.') {
    ++c.i;
    int count = 0;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      // Digits past the ninth are read but dropped, and shorter fractions are scaled up below: .5
      // is read as 5 and multiplied by ten eight times, giving 500'000'000.
      if (count < 9) nanos = nanos * 10 + (text[c.i] - '0');
      ++count;
      ++c.i;
    }
    if (count == 0) {
      return std::unexpected(std::string(c.i >= text.size() ? "premature end of input"
                                                            : "input contains invalid characters"));
    }
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  if (c.i >= text.size()) return std::unexpected(std::string("premature end of input"));
  int offset = 0;
  const char z = text[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == '+' || z == '-') {
    ++c.i;
    int oh, om;
    if (!(c.digits(2, oh) && c.expect(':') && c.digits(2, om))) {
      return std::unexpected(std::string(c.error));
    }
    // Checked here because build sees only the sum, where 01:75 would pass as 135 minutes.
    if (om > 59) return std::unexpected(std::string("input is out of range"));
    offset = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(std::string("input contains invalid characters"));
  }
  if (c.i != text.size()) return std::unexpected(std::string("trailing input"));
  return build(y, mo, d, h, mi, sec, nanos, offset);
}

std::expected<SystemTime, std::string> parse_sql_timestamp(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, sec;
  if (!(c.digits(4, y) && c.expect('-') && c.digits(2, mo) && c.expect('-') && c.digits(2, d) &&
        c.expect(' ') && c.digits(2, h) && c.expect(':') && c.digits(2, mi) && c.expect(':') &&
        c.digits(2, sec))) {
    return std::unexpected(std::string(c.error));
  }
  if (c.i != text.size()) return std::unexpected(std::string("trailing input"));
  return build(y, mo, d, h, mi, sec, 0, 0);
}

// Floors, so one millisecond before the epoch is second -1, not 0.
std::int64_t unix_seconds(SystemTime t) { return floor<seconds>(t.time_since_epoch()).count(); }
std::int64_t unix_millis(SystemTime t) { return floor<milliseconds>(t.time_since_epoch()).count(); }
SystemTime from_unix_seconds(std::int64_t s) { return SystemTime{seconds(s)}; }
SystemTime from_unix_millis(std::int64_t ms) { return SystemTime{milliseconds(ms)}; }

}  // namespace support::time
