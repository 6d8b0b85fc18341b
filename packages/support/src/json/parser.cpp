// Strict JSON text parser: the tree of one value, over the reader's syntax steps.
#include "json/parser.hpp"

namespace support::json {

// Builds a value tree by recursive descent: value() classifies the first byte and hands scalars to
// the lexer and containers to array() or object(), which call value() again for their children.
// parse_partial() runs this through a Reader and returns the tree along with any error, and
// parse() drops the tree if there was one.
bool Parser::value(Value& out) {
  Token t;
  if (!lx_.value_start(t)) return false;
  const Position begin = lx_.consumed();
  if (t != Token::Array && t != Token::Object) return lx_.scalar(t, &out);
  if (!lx_.open_container()) return false;
  // Set before the children are read, because set_span() below is reached only on success and a
  // partial container needs its start too.
  out.begin_ = begin;
  if (!(t == Token::Array ? array(out) : object(out))) return false;
  lx_.close_container();
  out.set_span(begin, lx_.consumed());
  return true;
}

bool Parser::array(Value& out) {
  out.data_ = Value::Array{};
  auto& arr = std::get<Value::Array>(out.data_);
  bool more = false;
  if (!lx_.array_step(true, more)) return false;
  while (more) {
    arr.emplace_back();
    if (!value(arr.back())) {
      // A child container refused for its depth has not received its data yet, so it is dropped
      // here like a scalar.
      if (!arr.back().is_array() && !arr.back().is_object()) arr.pop_back();
      return false;
    }
    if (!lx_.array_step(false, more)) return false;
  }
  return true;
}

bool Parser::object(Value& out) {
  out.data_ = Value::Object{};
  auto& obj = std::get<Value::Object>(out.data_);
  bool more = false;
  if (!lx_.object_step(true, more)) return false;
  while (more) {
    std::string key;
    if (!lx_.key(&key)) return false;
    obj.push_back(Member{std::move(key), Value(), lx_.consumed()});
    if (!lx_.colon() || !value(obj.back().value) || !lx_.object_step(false, more)) return false;
  }
  return true;
}

PartialParse parse_partial(std::string_view text, ParseOptions options) {
  Reader r(text, options);
  PartialParse p = r.read_partial_value();
  // Text after a complete value is an error too, but the finished tree stays in p.
  if (!p.error) {
    if (auto end = r.finish(); !end) p.error = std::move(end.error());
  }
  return p;
}

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  PartialParse r = parse_partial(text, options);
  if (r.error) return std::unexpected(std::move(*r.error));
  return std::move(r.value);
}

}  // namespace support::json
