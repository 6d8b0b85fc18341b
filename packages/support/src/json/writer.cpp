/*
 * Appends JSON strings and integers to a caller's std::string. String bytes are sorted by a lookup
 * table, so that plain runs are copied in one piece and only escapes and broken UTF-8 interrupt
 * them.
 */
#include <charconv>
#include <cstring>

#include "support/json.hpp"
#include "text/utf8_scan.hpp"

namespace support::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape; 2: non-ASCII, check the sequence.
constexpr auto kClass = [] {
  // Built at compile time. Bytes left at 0 include 0x7F, which is therefore copied unchanged.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending run copied unchanged
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t k = kClass[p[i]];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 2) {
      // A positive result is the length of a valid sequence, which stays in the pending run. A
      // negative one is the number of bytes to replace with a single U+FFFD.
      const int len = text::detail::utf8_sequence(p + i, n - i);
      if (len > 0) {
        i += static_cast<std::size_t>(len);
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD", 3);
      i += static_cast<std::size_t>(-len);
      run = i;
      continue;
    }
    // The run must be flushed before the escape to keep the order. For a"b, the quote at index 1
    // flushes a, run becomes 2, and the final append adds b.
    out.append(s.data() + run, i - run);
    append_escape(out, p[i]);
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

void append_i64(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, has 20 characters, so the buffer is large enough.
  char buf[24];
  out.append(buf, write_i64(buf, v));
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, write_u64(buf, v));
}

char* detail::write_large_u64(char* out, std::uint64_t v) {
  // The caller must provide 20 writable bytes, enough for 18446744073709551615. The result points
  // just past the last digit, and no terminator is written.
  return std::to_chars(out, out + 20, v).ptr;
}

}  // namespace support::json
