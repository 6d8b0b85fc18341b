// Strict JSON text parser. Positions follow the reader whose error texts the system keeps: a
// position is the line and the number of bytes consumed on it, taken either after the offending
// byte was consumed or, for bytes only looked at, as if it had been.
#include <charconv>
#include <cmath>

#include "support/json.hpp"
#include "text/utf8_scan.hpp"

namespace support::json {

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        depth_left_(options.max_depth == 0 ? 1 : options.max_depth) {}

  // The value read so far and the syntax error, if any.
  PartialParse run() {
    PartialParse r;
    if (!parse_value(r.value)) {
      r.error = std::move(error_);
      return r;
    }
    skip_ws();
    if (i_ < n_) {
      fail("trailing characters", peeked());
      r.error = std::move(error_);
    }
    return r;
  }

 private:
  Position pos_at(std::size_t idx) const {
    return {line_, static_cast<std::uint32_t>(idx - line_start_)};
  }
  Position consumed() const { return pos_at(i_); }
  Position peeked() const { return pos_at(i_ < n_ ? i_ + 1 : n_); }

  bool fail(const char* message, Position at) {
    error_.message = message;
    error_.at = at;
    return false;
  }

  void skip_ws() {
    while (i_ < n_) {
      const unsigned char c = p_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  bool ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (i_ >= n_) return fail("EOF while parsing a value", consumed());
      const unsigned char c = p_[i_++];
      if (c != static_cast<unsigned char>(*rest)) return fail("expected ident", consumed());
    }
    return true;
  }

  bool parse_value(Value& out) {
    skip_ws();
    if (i_ >= n_) return fail("EOF while parsing a value", peeked());
    const Position begin = consumed();
    const unsigned char c = p_[i_];
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        out.data_ = std::monostate{};
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        out.data_ = true;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        out.data_ = false;
        break;
      case '"': {
        ++i_;
        std::string s;
        if (!parse_string(s)) return false;
        out.data_ = std::move(s);
        break;
      }
      case '[':
        if (--depth_left_ == 0) return fail("recursion limit exceeded", peeked());
        ++i_;
        out.begin_ = begin;
        if (!parse_array(out)) return false;
        ++depth_left_;
        break;
      case '{':
        if (--depth_left_ == 0) return fail("recursion limit exceeded", peeked());
        ++i_;
        out.begin_ = begin;
        if (!parse_object(out)) return false;
        ++depth_left_;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(out)) return false;
          break;
        }
        return fail("expected value", peeked());
    }
    out.set_span(begin, consumed());
    return true;
  }

  // Containers are built in place so that, when the text turns out to be broken, the part read so
  // far stays in the tree (children that failed as scalars are left out; a member whose value
  // failed keeps its key with a null placeholder). decode_text uses it to report a decoding error
  // that stands earlier in the text than the syntax error, as a streaming reader would.
  bool parse_array(Value& out) {
    out.data_ = Value::Array{};
    auto& arr = std::get<Value::Array>(out.data_);
    skip_ws();
    if (i_ >= n_) return fail("EOF while parsing a list", peeked());
    if (p_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      arr.emplace_back();
      if (!parse_value(arr.back())) {
        if (!arr.back().is_array() && !arr.back().is_object()) arr.pop_back();
        return false;
      }
      skip_ws();
      if (i_ >= n_) return fail("EOF while parsing a list", peeked());
      const unsigned char c = p_[i_];
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c != ',') return fail("expected `,` or `]`", peeked());
      ++i_;
      skip_ws();
      if (i_ >= n_) return fail("EOF while parsing a value", peeked());
      if (p_[i_] == ']') return fail("trailing comma", peeked());
    }
  }

  bool parse_object(Value& out) {
    out.data_ = Value::Object{};
    auto& obj = std::get<Value::Object>(out.data_);
    skip_ws();
    if (i_ >= n_) return fail("EOF while parsing an object", peeked());
    if (p_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (p_[i_] != '"') return fail("key must be a string", peeked());
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      obj.push_back(Member{std::move(key), Value(), consumed()});
      skip_ws();
      if (i_ >= n_) return fail("EOF while parsing an object", peeked());
      if (p_[i_] != ':') return fail("expected `:`", peeked());
      ++i_;
      if (!parse_value(obj.back().value)) return false;
      skip_ws();
      if (i_ >= n_) return fail("EOF while parsing an object", peeked());
      const unsigned char c = p_[i_];
      if (c == '}') {
        ++i_;
        return true;
      }
      if (c != ',') return fail("expected `,` or `}`", peeked());
      ++i_;
      skip_ws();
      if (i_ >= n_) return fail("EOF while parsing a value", peeked());
      if (p_[i_] == '}') return fail("trailing comma", peeked());
    }
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail("EOF while parsing a string", consumed());
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(p_[i_ + k]);
      if (d < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    i_ += 4;
    if (!ok) return fail("invalid escape", consumed());
    out = v;
    return true;
  }

  bool unicode_escape(std::string& s) {
    std::uint32_t u;
    if (!hex4(u)) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return fail("lone leading surrogate in hex escape", consumed());
    if (u >= 0xD800 && u <= 0xDBFF) {
      for (const char want : {'\\', 'u'}) {
        if (i_ >= n_) return fail("EOF while parsing a string", peeked());
        const bool match = p_[i_] == static_cast<unsigned char>(want);
        ++i_;
        if (!match) return fail("unexpected end of hex escape", consumed());
      }
      std::uint32_t lo;
      if (!hex4(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        return fail("lone leading surrogate in hex escape", consumed());
      }
      u = (((u - 0xD800) << 10) | (lo - 0xDC00)) + 0x10000;
    }
    append_code_point(s, u);
    return true;
  }

  static void append_code_point(std::string& s, std::uint32_t u) {
    if (u < 0x80) {
      s.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (u >> 6)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (u >> 12)));
      s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (u >> 18)));
      s.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }

  // After the opening quote.
  bool parse_string(std::string& s) {
    std::size_t run = i_;
    for (;;) {
      if (i_ >= n_) return fail("EOF while parsing a string", consumed());
      const unsigned char c = p_[i_];
      if (c == '"') {
        s.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
        ++i_;
        return true;
      }
      if (c == '\\') {
        s.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
        ++i_;
        if (i_ >= n_) return fail("EOF while parsing a string", consumed());
        const unsigned char e = p_[i_++];
        switch (e) {
          case '"':
            s.push_back('"');
            break;
          case '\\':
            s.push_back('\\');
            break;
          case '/':
            s.push_back('/');
            break;
          case 'b':
            s.push_back('\b');
            break;
          case 'f':
            s.push_back('\f');
            break;
          case 'n':
            s.push_back('\n');
            break;
          case 'r':
            s.push_back('\r');
            break;
          case 't':
            s.push_back('\t');
            break;
          case 'u':
            if (!unicode_escape(s)) return false;
            break;
          default:
            return fail("invalid escape", consumed());
        }
        run = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        // A raw line feed counts like any other: the error stands at the start of a new line.
        const Position at = c == '\n' ? Position{line_ + 1, 0} : consumed();
        return fail("control character (\\u0000-\\u001F) found while parsing a string", at);
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const int len = text::detail::utf8_sequence(p_ + i_, n_ - i_);
      if (len < 0) {
        i_ += static_cast<std::size_t>(-len);
        return fail("invalid unicode code point", consumed());
      }
      i_ += static_cast<std::size_t>(len);
    }
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Value& out) {
    const std::size_t start = i_;
    const bool neg = p_[i_] == '-';
    if (neg) ++i_;
    if (i_ >= n_) return fail("EOF while parsing a value", peeked());
    const unsigned char first = p_[i_++];
    std::uint64_t mag = 0;
    bool overflow = false;
    if (first == '0') {
      if (i_ < n_ && is_digit(p_[i_])) return fail("invalid number", peeked());
    } else if (is_digit(first)) {
      mag = first - '0';
      while (i_ < n_ && is_digit(p_[i_])) {
        const std::uint64_t d = p_[i_] - '0';
        if (!overflow) {
          if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
          } else {
            mag = mag * 10 + d;
          }
        }
        ++i_;
      }
    } else {
      return fail("invalid number", consumed());
    }
    bool is_float = false;
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) return fail("EOF while parsing a value", peeked());
      if (!is_digit(p_[i_])) return fail("invalid number", peeked());
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail("EOF while parsing a value", peeked());
      if (!is_digit(p_[i_++])) return fail("invalid number", consumed());
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    if (!is_float && !overflow) {
      if (!neg) {
        out.data_ = mag;
        return true;
      }
      if (mag == 0) {
        out.data_ = -0.0;
        return true;
      }
      if (mag <= (std::uint64_t{1} << 63)) {
        out.data_ = static_cast<std::int64_t>(0 - mag);
        return true;
      }
    }
    const char* b = reinterpret_cast<const char*>(p_ + start);
    const char* e = reinterpret_cast<const char*>(p_ + i_);
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude_positive(b, e)) return fail("number out of range", consumed());
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) {
      return fail("number out of range", consumed());
    }
    out.data_ = d;
    return true;
  }

  // Whether a number token that did not fit a double was too large (rather than too small).
  static bool magnitude_positive(const char* b, const char* e) {
    const char* p = b;
    if (*p == '-') ++p;
    std::int64_t mag = 0;
    bool seen_nonzero = false;
    for (; p < e && is_digit(static_cast<unsigned char>(*p)); ++p) {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++mag;
    }
    if (p < e && *p == '.') {
      for (++p; p < e && is_digit(static_cast<unsigned char>(*p)); ++p) {
        if (seen_nonzero) break;
        if (*p != '0') {
          seen_nonzero = true;
        } else {
          --mag;
        }
      }
      while (p < e && is_digit(static_cast<unsigned char>(*p))) ++p;
    }
    if (!seen_nonzero) return false;
    std::int64_t exp = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool eneg = false;
      if (*p == '+' || *p == '-') eneg = *p++ == '-';
      for (; p < e; ++p) {
        if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
      }
      if (eneg) exp = -exp;
    }
    return mag + exp > 0;
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::uint32_t depth_left_;
  Error error_;
};

PartialParse parse_partial(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  PartialParse r = Parser(text, options).run();
  if (r.error) return std::unexpected(std::move(*r.error));
  return std::move(r.value);
}

}  // namespace support::json
