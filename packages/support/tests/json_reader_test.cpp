// The strict reader: syntax errors with positions, token kinds, hostile input, record decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_pull_walk.hpp"
#include "support/json.hpp"

namespace json = support::json;

namespace {

// Returns the error text, or the marker <ok> on success, so that tables and assertions can compare
// both outcomes as plain strings.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "<ok>";
  return v.error().text();
}

// One input and the exact text expected for it, position included where there is one; <ok> stands
// for success. The inputs are C strings, so one holding a zero byte would be cut short there.
struct ErrCase {
  const char* text;
  const char* error;
};

const ErrCase kSyntaxCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[ ", "EOF while parsing a list at line 1 column 2"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[]a", "trailing characters at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{ ", "EOF while parsing an object at line 1 column 2"},
    {"{1", "key must be a string at line 1 column 2"},
    {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\" 1", "expected `:` at line 1 column 6"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{}a", "trailing characters at line 1 column 3"},
    {"+", "expected value at line 1 column 1"},
    {".", "expected value at line 1 column 1"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"00", "invalid number at line 1 column 2"},
    {"0x80", "trailing characters at line 1 column 2"},
    {".0", "expected value at line 1 column 1"},
    {"0.", "EOF while parsing a value at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.a", "invalid number at line 1 column 3"},
    {"1.e1", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1a", "trailing characters at line 1 column 2"},
    {"n", "EOF while parsing a value at line 1 column 1"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"tr", "EOF while parsing a value at line 1 column 2"},
    {"faz", "expected ident at line 1 column 3"},
    {"nulla", "trailing characters at line 1 column 5"},
    {"\"", "EOF while parsing a string at line 1 column 1"},
    {"\"lol", "EOF while parsing a string at line 1 column 4"},
    {"\"lol\"a", "trailing characters at line 1 column 6"},
    {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\n\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\x1F\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
    {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
    {"[\n  1,\n  2\n  x]", "expected `,` or `]` at line 4 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"-1e400", "number out of range at line 1 column 6"},
};

// Escapes sit in the raw parts as JSON text, while the middle part is an ordinary literal so that
// 0xC3 and the rest become real bytes. Cutting this document short can split an escape, a keyword,
// a number or a multi-byte character. It is an object, so no proper prefix is a complete value.
constexpr std::string_view kDoc =
    R"({"a":[1,-2,3.5e-3,"x\u00e9\n"],"b":{"c":null,"d":true},"e":"caf)"
    "\xC3\xA9\xF0\x9F\x8F\x81"
    R"("})";

TEST(JsonParse, SyntaxErrorsWithPositions) {
  for (const auto& c : kSyntaxCases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  }
}

TEST(JsonParse, TokenKinds) {
  struct Case {
    const char* text;
    json::Kind kind;
  };
  // Whole numbers are UInt up to 2^64-1 and Int when negative down to -2^63; one step past either
  // limit becomes Float. A fraction or an exponent also gives Float, even for 1e2, and -0 is Float
  // because an integer would lose its sign.
  const Case cases[] = {
      {"0", json::Kind::UInt},
      {"18446744073709551615", json::Kind::UInt},
      {"18446744073709551616", json::Kind::Float},
      {"-1", json::Kind::Int},
      {"-9223372036854775808", json::Kind::Int},
      {"-9223372036854775809", json::Kind::Float},
      {"-0", json::Kind::Float},
      {"1.0", json::Kind::Float},
      {"1e2", json::Kind::Float},
      {"null", json::Kind::Null},
      {"true", json::Kind::Bool},
      {"\"s\"", json::Kind::String},
      {"[]", json::Kind::Array},
      {"{}", json::Kind::Object},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // The magnitude 2^63 does not fit a signed 64-bit integer, so this limit catches a reader that
  // parses the digits as signed and negates them afterwards.
  EXPECT_EQ(*json::parse("-9223372036854775808")->as_i64(),
            std::numeric_limits<std::int64_t>::min());
  // -0.0 compares equal to 0.0, so the sign bit has to show that the minus was kept.
  EXPECT_TRUE(std::signbit(*json::parse("-0")->as_f64()));
  // Underflow is accepted and gives zero, unlike the overflow of 1e400 in the syntax table.
  EXPECT_EQ(*json::parse("1e-400")->as_f64(), 0.0);
  // 300 nines are 10^300 - 1, and a difference of 1 is far below the gap between neighbouring
  // doubles at that size, so the correctly rounded result is 1e300 itself.
  EXPECT_EQ(*json::parse(std::string(300, '9'))->as_f64(), 1e300);
}

TEST(JsonParse, StringsEscapesAndDuplicates) {
  auto v =
      json::parse(R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83c\udfc1","s":1, "z":[true,false,null]})");
  ASSERT_TRUE(v) << v.error().text();
  const auto& obj = *v->as_object();
  ASSERT_EQ(obj.size(), 3u);  // text order, duplicates kept
  // The escapes d83c and dfc1 are a surrogate pair and join into the single code point U+1F3C1,
  // hence the four bytes at the end.
  EXPECT_EQ(*obj[0].value.as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x8F\x81");
  EXPECT_EQ(obj[1].key, "s");
  EXPECT_EQ(*v->find("s")->as_u64(), 1u);  // the last one
  EXPECT_EQ((json::Position{1, 46}), *obj[1].key_end);
  EXPECT_EQ(json::to_json(json::normalized(*v)), R"({"s":1,"z":[true,false,null]})");
}

TEST(JsonParse, HostileInputGetsClearErrors) {
  // Deep nesting stops at the limit instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // Braces fail sooner than brackets: an object needs a key, so the second byte is already wrong
  // and the nesting limit is not reached.
  EXPECT_EQ(parse_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
  std::string objects;
  // Each level takes five bytes, so the 128th opening brace comes after 127 * 5 = 635 bytes, at
  // column 636.
  for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // 127 levels are the deepest nesting accepted; the 128th bracket is the one refused.
  EXPECT_EQ(parse_error(std::string(127, '[') + std::string(127, ']')), "<ok>");
  // Huge numbers.
  EXPECT_EQ(parse_error(std::string("1").append(400, '0')),
            "number out of range at line 1 column 401");
  // The exponent itself is too large for a 64-bit integer, so it has to be handled without
  // wrapping. With a zero mantissa the value is still zero, and the same exponent is accepted.
  EXPECT_EQ(parse_error("1e99999999999999999999999"), "number out of range at line 1 column 25");
  EXPECT_EQ(parse_error("0e99999999999999999999999"), "<ok>");
  // Every truncation of a valid document fails cleanly.
  const std::string doc(kDoc);
  ASSERT_EQ(parse_error(doc), "<ok>");
  for (std::size_t n = 0; n < doc.size(); ++n) {
    EXPECT_NE(parse_error(doc.substr(0, n)), "<ok>") << n;
  }
  // Invalid UTF-8 inside strings, including a cut multi-byte sequence and encoded surrogates.
  for (const char* bad :
       {"\"\xC3\"", "\"\xE2\x82\"", "\"\xED\xA0\x80\"", "\"\xF8\x88\x80\x80\x80\""}) {
    // The first input is a two-byte lead cut short by the quote, and the last a five-byte form,
    // which UTF-8 does not have. Only the message is matched, not the position.
    EXPECT_NE(parse_error(bad).find("invalid unicode code point"), std::string::npos) << bad;
  }
  // Invalid UTF-8 outside strings.
  EXPECT_EQ(parse_error("\xFF"), "expected value at line 1 column 1");
}

// ---------------------------------------------------------------------------------------------
// Pull reader

bool same_spans(const json::Value& a, const json::Value& b) {
  // Expects two trees of the same shape: the sizes and container kinds come from a, and b is
  // indexed without a check of its own. Key ends are compared apart from the values, as they
  // belong to the member.
  if (a.begin_pos() != b.begin_pos() || a.end_pos() != b.end_pos()) return false;
  if (const auto* arr = a.as_array()) {
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (!same_spans((*arr)[i], (*b.as_array())[i])) return false;
    }
  }
  if (const auto* obj = a.as_object()) {
    for (std::size_t i = 0; i < obj->size(); ++i) {
      const auto& other = (*b.as_object())[i];
      if ((*obj)[i].key_end != other.key_end || !same_spans((*obj)[i].value, other.value)) {
        return false;
      }
    }
  }
  return true;
}

// Rebuilt through the pull reader's calls, or skipped whole, every text gives the parser's tree
// with its spans, or its error at its place.
TEST(JsonReader, PullCallsGiveTheParsersTreesAndErrors) {
  std::vector<std::string> texts;
  for (const auto& c : kSyntaxCases) texts.emplace_back(c.text);
  for (std::size_t n = 0; n <= kDoc.size(); ++n) texts.emplace_back(kDoc.substr(0, n));
  // Mixes spaces, tabs and both line endings around the tokens, with a repeated key that holds an
  // escaped quote, to strain the position count.
  texts.emplace_back("\n [\n 1 ,\t{\"k\\\"\" : [ ] , \"k\\\"\":-0 }\r\n ] \n");
  texts.emplace_back(std::string(127, '[') + std::string(127, ']'));
  texts.emplace_back(std::string(300, '['));
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  texts.push_back(objects);
  for (const auto& text : texts) {
    auto tree = json::parse(text);
    auto pulled = json_test::pull_parse(text);
    ASSERT_EQ(pulled.has_value(), tree.has_value()) << text;
    if (tree) {
      EXPECT_EQ(*pulled, *tree) << text;
      EXPECT_TRUE(same_spans(*pulled, *tree)) << text;
    } else {
      EXPECT_EQ(pulled.error().text(), tree.error().text()) << text;
    }
    // A fresh reader, since skipping is a second way through the same text. It must still find the
    // errors inside what it skips, and finish() then reports text left over after the value.
    json::Reader r(text);
    auto skipped = r.skip_value();
    if (skipped) skipped = r.finish();
    EXPECT_EQ(skipped ? "<ok>" : skipped.error().text(), tree ? "<ok>" : tree.error().text())
        << text;
  }
}

TEST(JsonReader, UnreadValuesAreSkippedAndAFailureStays) {
  json::Reader r(R"({"skip":{"x":[1,2,{"y":"z"}]},"k\u00e9y":[10,[20],30],"end":true})");
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(*r.next_key());
  EXPECT_EQ(r.key(), "skip");
  // The object under skip was not read, so this call passes over it, nested containers included,
  // before it reads the next key.
  ASSERT_TRUE(*r.next_key());
  EXPECT_EQ(r.key(), "k\xC3\xA9y");
  // Column 40 is the key's closing quote: key() gives the decoded text, but the position counts
  // the escape as its six source bytes.
  EXPECT_EQ(r.key_end(), (json::Position{1, 40}));
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  auto ten = r.read_scalar();
  ASSERT_TRUE(ten);
  EXPECT_EQ(*ten->as_u64(), 10u);
  EXPECT_EQ(*ten->end_pos(), (json::Position{1, 44}));
  EXPECT_EQ(r.position(), (json::Position{1, 44}));
  ASSERT_TRUE(*r.next_element());  // [20] left unread
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.peek(), json::Token::Number);
  EXPECT_FALSE(*r.next_element());  // 30 skipped
  ASSERT_TRUE(*r.next_key());
  EXPECT_EQ(r.key(), "end");
  EXPECT_FALSE(*r.next_key());
  EXPECT_TRUE(r.finish());

  // At a container read_scalar() consumes nothing and stands where the container begins.
  json::Reader c(" \n [1] ");
  auto found = c.read_scalar();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_array());
  EXPECT_EQ(json::invalid_type(*found, "f64").text(),
            "invalid type: sequence, expected f64 at line 2 column 1");
  auto whole = c.read_value();
  ASSERT_TRUE(whole);
  EXPECT_EQ(json::to_json(*whole), "[1]");
  EXPECT_TRUE(c.finish());

  json::Reader bad(R"({"a":tru,"b":1})");
  ASSERT_TRUE(bad.begin_object());
  ASSERT_TRUE(*bad.next_key());
  const std::string error = "expected ident at line 1 column 9";
  // tru breaks at the comma in column 9. The reader keeps that failure: the later calls return the
  // same text instead of going on to b.
  EXPECT_EQ(bad.read_scalar().error().text(), error);
  EXPECT_EQ(bad.next_key().error().text(), error);
  EXPECT_EQ(bad.finish().error().text(), error);
  json::Reader colon(R"({"a" 1})");
  ASSERT_TRUE(colon.begin_object());
  ASSERT_TRUE(*colon.next_key());  // the colon is read with the value
  EXPECT_EQ(colon.next_key().error().text(), "expected `:` at line 1 column 6");
}

// ---------------------------------------------------------------------------------------------
// Record decoding

enum class Kind2 { Alpha, Beta };

std::expected<void, json::Error> read_json(const json::Value& v, Kind2& out) {
  static constexpr std::array<json::VariantName<Kind2>, 2> kNames{
      {{"alpha", Kind2::Alpha}, {"beta", Kind2::Beta}}};
  return json::read_unit_variant(v, out, kNames);
}

struct Inner {
  std::uint8_t speed = 0;
  Kind2 kind = Kind2::Alpha;
};

// One table for both readings, so that the tree and the one pass cannot drift apart.
const json::StructReader<Inner>& inner_reader() {
  // Built once, on the first call, and shared by both read_json overloads. The order of the fields
  // is also their order in the array form.
  static const auto reader = json::StructReader<Inner>("Inner")
                                 .required("speed", &Inner::speed)
                                 .required("kind", &Inner::kind);
  return reader;
}

std::expected<void, json::Error> read_json(const json::Value& v, Inner& out) {
  return inner_reader().read(v, out);
}

// Outer and Inner also read in one pass; Kind2 only as a tree, its value read whole.
std::expected<void, json::Error> read_json(json::Reader& r, Inner& out) {
  return inner_reader().read(r, out);
}

struct Outer {
  std::string id;
  std::int64_t count = 0;
  float ratio = 0;
  std::optional<std::string> ended_at;
  std::vector<Inner> items;
  // Optional in type but required in the table: the key must be present, though its value may be
  // null. ended_at is optional in both, so its key may be missing.
  std::optional<std::uint16_t> lap;
};

const json::StructReader<Outer>& outer_reader() {
  // Field order fixes the positions in the array form, where endedAt keeps the fourth slot even
  // though it is optional. Reordering these calls would change what an array input means.
  static const auto reader = json::StructReader<Outer>("Outer")
                                 .required("id", &Outer::id)
                                 .required("count", &Outer::count)
                                 .required("ratio", &Outer::ratio)
                                 .optional("endedAt", &Outer::ended_at)
                                 .required("items", &Outer::items)
                                 .required("lap", &Outer::lap);
  return reader;
}

std::expected<void, json::Error> read_json(const json::Value& v, Outer& out) {
  return outer_reader().read(v, out);
}

std::expected<void, json::Error> read_json(json::Reader& r, Outer& out) {
  return outer_reader().read(r, out);
}

// In one pass over the text.
std::string text_error(std::string_view text) {
  auto r = json::decode_text<Outer>(text);
  return r ? "<ok>" : r.error().text();
}

// The text read as a tree first and decoded from it, as a decoder of trees is.
std::string tree_text_error(std::string_view text) {
  json::Reader r(text);
  Outer out;
  // Decodes the tree before the end of the text is checked, so a decoding error is reported ahead
  // of trailing characters; finish() is asked only after success.
  auto res = json::detail::read_as_tree(
      r, [&out](const json::Value& v) { return json::Decode<Outer>::read(v, out); });
  if (res) res = r.finish();
  return res ? "<ok>" : res.error().text();
}

std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<parse> " + v.error().text();
  auto r = json::decode<Outer>(*v);
  return r ? "<ok>" : r.error().text();
}

TEST(JsonDecode, RecordsFromText) {
  // The unknown member x is skipped with its nested value, the integer 3 is accepted for a float,
  // and a null lap satisfies a required field. endedAt is simply absent.
  auto ok = json::decode_text<Outer>(
      R"({"id":"s1","count":-5,"ratio":3,"items":[{"speed":255,"kind":"beta"}],"lap":null,"x":[1,{}]})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->id, "s1");
  EXPECT_EQ(ok->count, -5);
  EXPECT_EQ(ok->ratio, 3.0f);
  EXPECT_FALSE(ok->ended_at.has_value());
  ASSERT_EQ(ok->items.size(), 1u);
  EXPECT_EQ(ok->items[0].speed, 255);
  EXPECT_EQ(ok->items[0].kind, Kind2::Beta);
  EXPECT_FALSE(ok->lap.has_value());

  auto arr = json::decode_text<Outer>(R"(["s2",1,0.5,"2026-01-01",[],7])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(*arr->ended_at, "2026-01-01");
  EXPECT_EQ(*arr->lap, 7);
}

TEST(JsonDecode, ErrorTextsAndPositionsFromText) {
  // The position depends on the error. A wrong scalar is reported at its last byte, a wrong
  // container just before its opening byte, a repeated field at the closing quote of the repeated
  // key, and a missing field or a short array at the closing bracket. So `{"id":"a"}` lacks count
  // at column 10, its brace.
  const ErrCase cases[] = {
      {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
      {R"({"id":"a","count":1,"ratio":1,"items":[]})", "missing field `lap` at line 1 column 41"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
      {R"({"count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"({"ratio":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 12"},
      {R"({"ratio":null})", "invalid type: null, expected f32 at line 1 column 13"},
      {R"({"items":[{"speed":300}]})",
       "invalid value: integer `300`, expected u8 at line 1 column 22"},
      {R"({"items":[{"speed":255.0}]})",
       "invalid type: floating point `255.0`, expected u8 at line 1 column 24"},
      {R"({"items":[{"speed":-1}]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {R"({"items":[{"speed":{}}]})", "invalid type: map, expected u8 at line 1 column 19"},
      {R"({"items":[{"speed":1,"kind":"gamma"}]})",
       "unknown variant `gamma`, expected one of `alpha`, `beta` at line 1 column 35"},
      {R"({"items":[{"speed":1}]})", "missing field `kind` at line 1 column 21"},
      {R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"items":[7]})", "invalid type: integer `7`, expected struct Inner at line 1 column 11"},
      {R"({"lap":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"(["a",1])", "invalid length 2, expected struct Outer with 6 elements at line 1 column 7"},
      {R"(["a",1,1,null,[],1,2])", "trailing characters at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {"{\n  \"id\": \"a\",\n  \"count\": true\n}",
       "invalid type: boolean `true`, expected i64 at line 3 column 15"},
      // The first error in text order wins.
      {R"({"lap":-1,"id":5})", "invalid value: integer `-1`, expected u16 at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.text), c.error) << "input: " << c.text;
    EXPECT_EQ(tree_text_error(c.text), c.error) << "input: " << c.text;
  }
}

TEST(JsonDecode, GenericValuesReadInKeyOrderWithoutPositions) {
  // The same first input gives the lap error in ErrorTextsAndPositionsFromText, where text order
  // decides; here id sorts before lap. An extra array element is likewise worded as a length error
  // and not as trailing characters.
  const ErrCase cases[] = {
      // Members are read in key order and a repeated key keeps its last value.
      {R"({"lap":-1,"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":5,"id":"a","count":1,"ratio":1,"items":[],"lap":1})", "<ok>"},
      {R"({"id":"a"})", "missing field `count`"},
      {R"(["a",1,1,null,[],1,2])", "invalid length 7, expected fewer elements in array"},
      {R"(["a",1])", "invalid length 2, expected struct Outer with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << "input: " << c.text;
  // Objects built in code decode the same way.
  json::Value v = json::Value::object();
  v.set("id", "q");
  v.set("count", -3);
  v.set("ratio", 0.25);
  v.set("items", json::Value::array());
  v.set("lap", 2);
  auto r = json::decode<Outer>(v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->count, -3);
}

TEST(JsonDecode, IntegerWidthsTable) {
  struct Case {
    const char* text;
    const char *u8, *i8, *u32, *i64, *u64;
  };
  // tag only carries the type to decode. The error's message field leaves out the position, and
  // std::to_string promotes 8-bit integers to int, so they print as digits and not as characters.
  auto run = [](auto tag, const char* text) -> std::string {
    using T = decltype(tag);
    auto r = json::decode_text<T>(text);
    if (!r) return r.error().message;
    return std::to_string(*r);
  };
  // Several values sit on the limits of the widths: -128 fits i8 and i64 only, 4294967296 is 2^32,
  // one past u32, and the largest u64 fits no other type here. A number written with an exponent
  // is floating point, so 1e2 is refused even though 100 would fit.
  const Case cases[] = {
      {"0", "0", "0", "0", "0", "0"},
      {"255", "255", "invalid value: integer `255`, expected i8", "255", "255", "255"},
      {"-128", "invalid value: integer `-128`, expected u8", "-128",
       "invalid value: integer `-128`, expected u32", "-128",
       "invalid value: integer `-128`, expected u64"},
      {"4294967296", "invalid value: integer `4294967296`, expected u8",
       "invalid value: integer `4294967296`, expected i8",
       "invalid value: integer `4294967296`, expected u32", "4294967296", "4294967296"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8",
       "invalid value: integer `18446744073709551615`, expected i8",
       "invalid value: integer `18446744073709551615`, expected u32",
       "invalid value: integer `18446744073709551615`, expected i64", "18446744073709551615"},
      {"1e2", "invalid type: floating point `100.0`, expected u8",
       "invalid type: floating point `100.0`, expected i8",
       "invalid type: floating point `100.0`, expected u32",
       "invalid type: floating point `100.0`, expected i64",
       "invalid type: floating point `100.0`, expected u64"},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected u8",
       "invalid type: floating point `100000000000000000000.0`, expected i8",
       "invalid type: floating point `100000000000000000000.0`, expected u32",
       "invalid type: floating point `100000000000000000000.0`, expected i64",
       "invalid type: floating point `100000000000000000000.0`, expected u64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::uint8_t{}, c.text), c.u8) << c.text;
    EXPECT_EQ(run(std::int8_t{}, c.text), c.i8) << c.text;
    EXPECT_EQ(run(std::uint32_t{}, c.text), c.u32) << c.text;
    EXPECT_EQ(run(std::int64_t{}, c.text), c.i64) << c.text;
    EXPECT_EQ(run(std::uint64_t{}, c.text), c.u64) << c.text;
  }
  EXPECT_EQ(json::decode_text<bool>("1").error().message,
            "invalid type: integer `1`, expected a boolean");
  // 16777217 is 2^24 + 1, which a float cannot hold; it lies halfway between two floats and rounds
  // to the even one, 16777216.
  EXPECT_EQ(*json::decode_text<float>("16777217"), 16777216.0f);
  EXPECT_EQ((json::decode_text<std::array<int, 2>>("[1]").error().text()),
            "invalid length 1, expected an array of length 2 at line 1 column 3");
}

}  // namespace

namespace {

TEST(JsonDecode, UnitVariantSpellings) {
  // A variant may be a plain string or an object with that one key and a null value. Matching is
  // exact in case, and an unknown name is reported at its closing quote: `{"gamma":null}` gives
  // column 8.
  const ErrCase text_cases[] = {
      {R"("beta")", "<ok>"},
      {R"({"beta":null})", "<ok>"},
      {R"("Beta")", "unknown variant `Beta`, expected one of `alpha`, `beta` at line 1 column 6"},
      {R"({"gamma":null})",
       "unknown variant `gamma`, expected one of `alpha`, `beta` at line 1 column 8"},
      {R"({"beta":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({})", "expected value at line 1 column 2"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"([])", "expected value at line 1 column 1"},
  };
  for (const auto& c : text_cases) {
    auto r = json::decode_text<Kind2>(c.text);
    EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.text;
  }
  const ErrCase value_cases[] = {
      {R"({"alpha":null})", "<ok>"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"alpha":null,"beta":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"([1])", "invalid type: sequence, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : value_cases) {
    auto r = json::decode<Kind2>(*json::parse(c.text));
    EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.text;
  }
}

// A decoding error before a syntax error is the one reported, as a streaming reader would.
TEST(JsonDecode, ErrorsBeforeBrokenTextWin) {
  // An input is judged only as far as reading gets. In the first, 300 is out of range at column
  // 22, before the missing brackets are noticed, while the third has no decoding error yet and so
  // reports the end of the text. A missing field is found at the closing brace, ahead of the stray
  // x.
  const ErrCase cases[] = {
      {R"({"items":[{"speed":300)",
       "invalid value: integer `300`, expected u8 at line 1 column 22"},
      {R"({"id":"a","id":tru)", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","count":1)", "EOF while parsing an object at line 1 column 19"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id":"a"} x)", "missing field `count` at line 1 column 10"},
      {R"({"id":"a","count":1,"ratio":1,"items":[],"lap":1} x)",
       "trailing characters at line 1 column 51"},
      {R"({"id":5} x)", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"items":{"a":)", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"(["a",1,1,null,[],)", "EOF while parsing a value at line 1 column 17"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.text), c.error) << "input: " << c.text;
    EXPECT_EQ(tree_text_error(c.text), c.error) << "input: " << c.text;
  }
  // Where only one pass is right: an element past the last field ends decoding where it begins,
  // before its own broken text; the tree read first meets that text's error instead.
  const ErrCase past_the_end[] = {
      {R"(["a",1,1,null,[],1,tru])", "trailing characters at line 1 column 20"},
      {R"({"items":[[1,"alpha",-]]})", "trailing characters at line 1 column 22"},
  };
  for (const auto& c : past_the_end) {
    // The second input puts Inner in array form with two slots, so the lone minus at column 22 is
    // already a third element. The tree reader has to parse that minus before the elements can be
    // counted.
    EXPECT_EQ(text_error(c.text), c.error) << "input: " << c.text;
    EXPECT_NE(tree_text_error(c.text), c.error) << "input: " << c.text;
  }
}

}  // namespace
