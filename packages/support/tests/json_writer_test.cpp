// The exact writer: float texts, integers, escapes (against Python's json module), layout.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace json = support::json;

namespace {

// The value is held as a float, so each literal is already rounded to the type under test. The
// digits depend on that type: 0.1f gives "0.1" here, while the same value widened to double gives
// "0.10000000149011612" in the F64 table.
struct F32Case {
  float v;
  const char* text;
};
struct F64Case {
  double v;
  const char* text;
};

// The rows pin where the layout changes: 1e-6 and 1e12 are still written out in full, 1e-7 and
// 1e13 already take an exponent. Whole numbers in the plain layout keep a ".0", negative zero
// keeps its sign, and NaN and the infinities become null because JSON has no number for them.
TEST(JsonFloat, F32Table) {
  const float inf = std::numeric_limits<float>::infinity();
  const F32Case cases[] = {
      {0.1f, "0.1"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e13f, "1.5e+13"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {60.0f, "60.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-1.25f, "-1.25"},
      {123.456f, "123.456"},
      {1.2345e-6f, "0.0000012345"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.4e-45f, "1e-45"},
      {1.17549435e-38f, "1.1754944e-38"},
      {0.3f, "0.3"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.v), c.text) << c.text;
}

// The plain layout covers a different range for doubles than for floats: it starts by 1e-5 instead
// of 1e-6 and still holds at 1e15, with 1e16 the first power of ten shown with an exponent. A
// change to one formatter's limits must not leak into the other.
TEST(JsonFloat, F64Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const F64Case cases[] = {
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {60.0, "60.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.v), c.text) << c.text;
}

// Every finite bit pattern written and read back must give the same bits.
template <class F, class Bits>
void round_trip_random(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::size_t checked = 0;
  while (checked < count) {
    // For float the cast keeps the low 32 bits of the 64-bit draw. Drawing bit patterns instead of
    // numbers spreads the samples over all exponents, subnormals included.
    const auto bits = static_cast<Bits>(rng());
    const F v = std::bit_cast<F>(bits);
    // NaN and the infinities are written as null and could not be read back. They are drawn again
    // without counting, so exactly count finite values are checked.
    if (!std::isfinite(v)) continue;
    ++checked;
    // The condition is an ordinary expression, so both branches are compiled for each F. The casts
    // make the branch that is not taken valid too; the one that runs casts F to itself and changes
    // nothing.
    const std::string text = std::is_same_v<F, float> ? json::format_f32(static_cast<float>(v))
                                                      : json::format_f64(static_cast<double>(v));
    auto parsed = json::decode_text<F>(text);
    // The message part is evaluated only on failure, so error() is not called on a result that
    // holds a value. ASSERT macros return from the enclosing function, which is why these helpers
    // return void.
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().text();
    // Comparing bits instead of values tells -0.0 from 0.0, which compare equal as numbers.
    ASSERT_EQ(std::bit_cast<Bits>(*parsed), bits) << text;
  }
}

#ifdef PF_SANITIZED
constexpr std::size_t kRoundTrips = 50'000;
#else
constexpr std::size_t kRoundTrips = 1'000'000;
#endif

TEST(JsonFloat, F32RandomBitsRoundTrip) {
  // The seed differs from run to run, so repeated runs cover new values. A failure can still be
  // traced, because the assertion prints the text of the value.
  round_trip_random<float, std::uint32_t>(kRoundTrips, 0xF32F32u + std::random_device{}());
}
TEST(JsonFloat, F64RandomBitsRoundTrip) {
  round_trip_random<double, std::uint64_t>(kRoundTrips, 0xF64F64u + std::random_device{}());
}

// The significant digits, as written by std::to_chars' own shortest algorithm (Ryu), are an
// independent oracle for the digits the writer picks.
std::string significant_digits(std::string_view text) {
  std::string d;
  // Without an exponent find returns npos and substr keeps the whole text. With one, its digits
  // are cut off, so they cannot be mistaken for digits of the number.
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  // Removing zeros at both ends makes the two layouts comparable: "60.0" is collected as "600" and
  // becomes "6", the same as "6e+01". The magnitude is lost on purpose of the comparison; the
  // round-trip tests are what check it.
  const auto first = d.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  d.erase(0, first);
  // A nonzero digit is known to exist here, so find_last_not_of cannot return npos.
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

template <class F, class Bits>
void digits_match_to_chars(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t n = 0; n < count;) {
    const F v = std::bit_cast<F>(static_cast<Bits>(rng()));
    // Zero is skipped along with the non-finite values, so both texts have at least one nonzero
    // digit to compare.
    if (!std::isfinite(v) || v == 0) continue;
    ++n;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string ours = std::is_same_v<F, float> ? json::format_f32(static_cast<float>(v))
                                                      : json::format_f64(static_cast<double>(v));
    // to_chars writes no terminating NUL, so the length has to come from the returned pointer.
    ASSERT_EQ(significant_digits(ours), significant_digits(std::string_view(buf, r.ptr - buf)))
        << ours;
  }
}

TEST(JsonFloat, ShortestDigitsAgreeWithToChars) {
  // The float and double runs are separate calls: a failed ASSERT ends only its own helper, and
  // the other type is still checked.
  digits_match_to_chars<float, std::uint32_t>(kRoundTrips / 10, 77 + getpid());
  digits_match_to_chars<double, std::uint64_t>(kRoundTrips / 10, 99 + getpid());
}

// Written straight into a buffer, every float text is the same as appended and fits the room the
// writer promises, the longest forms of both layouts included.
template <class F, class Bits>
void buffer_texts_fit(std::size_t count, std::uint64_t seed) {
  constexpr std::size_t room = std::is_same_v<F, float> ? json::kMaxF32Text : json::kMaxF64Text;
  // The fixed values are negative so that the sign takes up room as well. Those near 1e-6 and 1e13
  // reach the ends of the plain layout for float, those near 1e-5 and 1e16 the ends for double,
  // where many zeros or many integer digits add to the length.
  std::vector<F> values = {
      -std::numeric_limits<F>::denorm_min(),  -std::numeric_limits<F>::min(),
      -std::numeric_limits<F>::max(),         static_cast<F>(-1.2345678901234567e-6),
      static_cast<F>(-1.2345678901234567e-5), static_cast<F>(-9.876543210987654e12),
      static_cast<F>(-9.876543210987654e15),  std::numeric_limits<F>::quiet_NaN(),
      -std::numeric_limits<F>::infinity(),    static_cast<F>(-0.0)};
  std::mt19937_64 rng(seed);
  // Random patterns are not filtered here, so NaN and infinity can occur; their "null" has to fit
  // and match too.
  for (std::size_t n = 0; n < count; ++n)
    values.push_back(std::bit_cast<F>(static_cast<Bits>(rng())));
  for (const F v : values) {
    // The eight spare bytes hold a filler that no float text contains. Refilling them for each
    // value keeps one result from hiding behind the last.
    std::array<char, room + 8> buf;
    buf.fill('#');
    char* end = std::is_same_v<F, float> ? json::write_f32(buf.data(), static_cast<float>(v))
                                         : json::write_f64(buf.data(), static_cast<double>(v));
    const std::string text = std::is_same_v<F, float> ? json::format_f32(static_cast<float>(v))
                                                      : json::format_f64(static_cast<double>(v));
    ASSERT_LE(static_cast<std::size_t>(end - buf.data()), room) << text;
    ASSERT_EQ(std::string_view(buf.data(), end), text);
    // The returned end can lie within the room even if the writer touched more bytes. A changed
    // filler at index room shows a write past the promised size.
    ASSERT_EQ(buf[room], '#') << text;
  }
}

TEST(JsonFloat, BufferTextsFitTheirRoom) {
  buffer_texts_fit<float, std::uint32_t>(kRoundTrips / 10, 55 + getpid());
  buffer_texts_fit<double, std::uint64_t>(kRoundTrips / 10, 66 + getpid());
}

// Integer digits at every change of length, and at the ends of each type, as std::to_chars
// writes them.
TEST(JsonWriter, IntegerDigitsAtEveryLength) {
  // The minimum is listed by hand because its negation does not fit in int64_t, so it could not
  // come from the loop below, which adds every value with both signs.
  std::vector<std::int64_t> values = {std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), 0};
  // The limit keeps 10 * p - 1 and the step p *= 10 from overflowing. The last round has p =
  // 10^17; the step then gives 10^18, which still fits and ends the loop.
  for (std::int64_t p = 1; p <= std::numeric_limits<std::int64_t>::max() / 10; p *= 10) {
    // For p = 10 this gives 9, 10, 11, 19 and 99: both sides of a change of length and the last
    // value before the next one. Repeated values, as for p = 1, do no harm.
    for (const std::int64_t v : {p - 1, p, p + 1, 2 * p - 1, 10 * p - 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  // These two are the largest value that fits in 32 bits and the first that does not, where a
  // writer that splits its work by word size would change path.
  values.push_back(std::int64_t{0xFFFFFFFF});
  values.push_back(std::int64_t{0x100000000});
  for (const std::int64_t v : values) {
    char want[32];
    const auto end = std::to_chars(want, want + sizeof want, v).ptr;
    char got[32];
    // The writer returns the end of its text and the view is built from that pointer, so nothing
    // here relies on a terminator.
    EXPECT_EQ(std::string_view(got, json::write_i64(got, v)), std::string_view(want, end));
    if (v >= 0) {
      const auto u = static_cast<std::uint64_t>(v);
      EXPECT_EQ(std::string_view(got, json::write_u64(got, u)), std::string_view(want, end));
    }
  }
  // This value is beyond int64_t and cannot be in the list above, so its 20 digits are spelled
  // out.
  char got[32];
  EXPECT_EQ(std::string_view(got, json::write_u64(got, std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

// Keys fixed in the program are copied as they stand; keys from text are escaped like strings.
TEST(JsonWriter, KeysFromTextAreEscaped) {
  std::string out;
  json::Writer w(out);
  const std::string quote = "a\"b";
  // A pointer, not an array, so the key no longer has the type of a literal such as "plain". It
  // must be escaped like the string and string_view keys.
  const char* control = "c\nd";
  w.begin_object()
      .field("plain", 1)
      .field(quote, 2)
      .field(std::string_view("\\"), 3)
      .field(control, 4)
      .key(std::string("\xC3\xA9"))
      .value(5)
      .end_object();
  // In the raw part the backslashes are literal output characters. The accented key needs an
  // ordinary literal, since raw strings do not interpret hex escapes; its bytes pass through
  // unescaped.
  EXPECT_EQ(out, R"({"plain":1,"a\"b":2,"\\":3,"c\nd":4,)"
                 "\"\xC3\xA9\":5}");
}

TEST(JsonWriter, IntegersAndLayout) {
  std::string out;
  json::Writer w(out);
  // The 8-bit integers must come out as numbers, not characters. An empty optional keeps its key
  // with null, raw text is inserted unchanged, and the writer places the commas itself, also after
  // nested and empty containers.
  w.begin_object()
      .field("a", std::int8_t{-128})
      .field("b", std::uint8_t{255})
      .field("c", std::numeric_limits<std::int64_t>::min())
      .field("d", std::numeric_limits<std::uint64_t>::max())
      .field("e", true)
      .field("f", std::optional<int>{})
      .field("g", std::vector<float>{1.0f, 0.5f})
      .field("h", std::array<std::int16_t, 2>{-1, 2})
      .field("i", std::vector<int>{})
      .key("j")
      .begin_object()
      .end_object()
      .key("k")
      .raw("[1,2]")
      .field("l", "x")
      .end_object();
  EXPECT_EQ(out, R"({"a":-128,"b":255,"c":-9223372036854775808,"d":18446744073709551615,"e":true,)"
                 R"("f":null,"g":[1.0,0.5],"h":[-1,2],"i":[],"j":{},"k":[1,2],"l":"x"})");
}

TEST(JsonWriter, GenericObjectsSortKeysByBytes) {
  json::Value v = json::Value::object();
  v.set("type", "x");
  v.set("message", "m");
  v.set("Zed", 1);
  v.set("\xC3\xA9", 2);
  v.set("type", "y");  // last write wins
  // The order is that of unsigned bytes: 'Z' comes before the lower-case letters, and 0xC3 after
  // them. Compared as signed chars, the last key would move to the front.
  EXPECT_EQ(json::to_json(v), "{\"Zed\":1,\"message\":\"m\",\"type\":\"y\",\"\xC3\xA9\":2}");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  // Literals are split after a hex escape where a letter such as b follows, because the compiler
  // would otherwise read it as one more hex digit. The number of replacements matters as well: a
  // valid but cut-off start counts once, while bytes that cannot belong together count one by one.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},  // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate: three
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // valid 4-byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json::to_json(in), want);
}

// Python's json.dumps(s, ensure_ascii=False) is the oracle for the escape rules.
TEST(JsonWriter, StringEscapesMatchPython) {
  std::vector<std::string> inputs;
  for (int c = 0; c < 0x80; ++c) inputs.push_back(std::string(1, static_cast<char>(c)));
  inputs.push_back("quote \" backslash \\ slash / tab\tend");
  inputs.push_back(
      "caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8F\x81 \xF4\x8F\xBF\xBF");
  inputs.push_back("\xC2\x80\xC2\x9F\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF");
  // The explicit length carries the string past its embedded NUL; without it the constructor would
  // stop after "nul".
  inputs.push_back(std::string("nul\0inside", 10));
  inputs.push_back("");

  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("pf_json_escape_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto in_path = dir / "in.bin";
  const auto out_path = dir / "out.bin";
  {
    // One input per record: 4-byte little-endian length, then the bytes.
    std::ofstream f(in_path, std::ios::binary);
    // The inputs contain newlines and NUL, so no separator byte would do; the length prefix marks
    // where a record ends. The stream closes at the end of this block, which flushes the records
    // before Python reads them.
    for (const auto& s : inputs) {
      const auto n = static_cast<std::uint32_t>(s.size());
      const char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                           static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
      f.write(len, 4);
      f.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
  }
  // The script answers in the same framing and order, so the results pair up with the inputs by
  // position. Its strict UTF-8 decoding raises an error on malformed input, so every input here
  // has to be valid.
  const std::string script =
      "import json,struct,sys\n"
      "d=open(sys.argv[1],'rb').read();o=open(sys.argv[2],'wb');i=0\n"
      "while i<len(d):\n"
      " n=struct.unpack('<I',d[i:i+4])[0];s=d[i+4:i+4+n].decode('utf-8');i+=4+n\n"
      " b=json.dumps(s,ensure_ascii=False).encode('utf-8');o.write(struct.pack('<I',len(b))+b)\n";
  const auto script_path = dir / "oracle.py";
  // The temporary stream is destroyed at the end of this statement, so the script is complete
  // before the command runs.
  std::ofstream(script_path) << script;
  const std::string cmd =
      "python3 " + script_path.string() + " " + in_path.string() + " " + out_path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3 is needed as the escape oracle";

  std::ifstream f(out_path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  for (const auto& s : inputs) {
    ASSERT_LE(pos + 4, all.size());
    // Read as plain char, bytes above 0x7F could turn negative and spoil the sum. The top byte is
    // widened first so that its shift cannot reach the sign bit of an int.
    const auto* u = reinterpret_cast<const unsigned char*>(all.data() + pos);
    const std::uint32_t n = u[0] | (u[1] << 8) | (u[2] << 16) | (std::uint32_t{u[3]} << 24);
    std::string want = all.substr(pos + 4, n);
    pos += 4 + n;
    // Python writes the control characters other than \b\t\n\f\r as \u00XX too; only the case of
    // the hex digits could differ, and both use lower case.
    EXPECT_EQ(json::to_json(s), want) << "input byte " << (s.size() == 1 ? int(s[0]) : -1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
