// The pull reader: one value at a time over the same syntax steps as the tree parser.
#include "json/lexer.hpp"
#include "json/parser.hpp"
#include "support/json.hpp"

namespace support::json {

// Walks JSON text on demand, keeping its place in one cursor that short-lived Lexer and Parser
// objects advance. pending_ records what the last step left unread: a colon after a key, or a
// value the caller may read, enter or ignore. Public reading calls go through settle() first,
// which consumes an owed colon and refuses to go on after a failure. The text is not copied, so it
// must outlive the reader.
Reader::Reader(std::string_view text, ParseOptions options) {
  cur_.p = reinterpret_cast<const unsigned char*>(text.data());
  cur_.n = text.size();
  // open_container() decrements before it tests for zero, so a limit of 0 would step past the
  // test. With 1, the first container is already refused.
  cur_.depth_left = options.max_depth == 0 ? 1 : options.max_depth;
}

// Makes the error final: settle() returns false from now on, and later calls report the same
// cur_.error.
std::unexpected<Error> Reader::failure() {
  failed_ = true;
  return std::unexpected(cur_.error);
}

bool Reader::settle() {
  if (failed_) return false;
  // The colon is consumed once. pending_ then moves to Value, so a repeated peek() does not look
  // for another.
  if (pending_ == Pending::Colon) {
    if (!detail::Lexer(cur_).colon()) {
      failed_ = true;
      return false;
    }
    pending_ = Pending::Value;
  }
  return true;
}

Position Reader::position() const {
  return {cur_.line, static_cast<std::uint32_t>(cur_.i - cur_.line_start)};
}

std::expected<Token, Error> Reader::peek() {
  if (!settle()) return std::unexpected(cur_.error);
  Token t;
  if (!detail::Lexer(cur_).value_start(t)) return failure();
  return t;
}

std::expected<Value, Error> Reader::read_scalar() {
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  Value v;
  // A container is not consumed: the caller gets an empty one with a zero-length span, and
  // pending_ stays as it was.
  if (*t == Token::Array || *t == Token::Object) {
    v = *t == Token::Array ? Value::array() : Value::object();
    v.set_span(position(), position());
    return v;
  }
  if (!detail::Lexer(cur_).scalar(*t, &v)) return failure();
  pending_ = Pending::None;
  return v;
}

PartialParse Reader::read_partial_value() {
  PartialParse p;
  if (!settle() || !Parser(cur_).value(p.value)) {
    failed_ = true;
    p.error = cur_.error;
    return p;
  }
  pending_ = Pending::None;
  return p;
}

std::expected<Value, Error> Reader::read_value() {
  PartialParse p = read_partial_value();
  if (p.error) return std::unexpected(std::move(*p.error));
  return std::move(p.value);
}

std::expected<void, Error> Reader::skip_value() {
  if (!settle()) return std::unexpected(cur_.error);
  if (!detail::Lexer(cur_).skip_value()) return failure();
  pending_ = Pending::None;
  return {};
}

std::expected<void, Error> Reader::enter(Token container) {
  auto t = peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t != container) {
    // Reads the mismatched value so that the error can describe it. If that scalar is itself
    // malformed, its syntax error is reported instead.
    auto v = read_scalar();
    if (!v) return std::unexpected(std::move(v.error()));
    cur_.error = invalid_type(*v, container == Token::Array ? "a sequence" : "a map");
    return failure();
  }
  if (!detail::Lexer(cur_).open_container()) return failure();
  // One flag serves all nesting levels. The step that closes an inner container leaves it false,
  // which is right for the outer one, where an element has already been read.
  first_ = true;
  pending_ = Pending::None;
  return {};
}

std::expected<void, Error> Reader::begin_array() { return enter(Token::Array); }
std::expected<void, Error> Reader::begin_object() { return enter(Token::Object); }

std::expected<bool, Error> Reader::next_element() {
  if (!settle()) return std::unexpected(cur_.error);
  detail::Lexer lx(cur_);
  // An element the caller did not read is skipped here, still with full syntax checks.
  if (pending_ == Pending::Value && !lx.skip_value()) return failure();
  bool more = false;
  if (!lx.array_step(first_, more)) return failure();
  first_ = false;
  if (more) {
    pending_ = Pending::Value;
  } else {
    // Closing the container also completes it as a value of its parent, so the parent's next step
    // must not skip anything.
    pending_ = Pending::None;
    lx.close_container();
  }
  return more;
}

std::expected<bool, Error> Reader::next_key() {
  if (!settle()) return std::unexpected(cur_.error);
  detail::Lexer lx(cur_);
  if (pending_ == Pending::Value && !lx.skip_value()) return failure();
  pending_ = Pending::None;
  bool more = false;
  if (!lx.object_step(first_, more)) return failure();
  first_ = false;
  if (!more) {
    lx.close_container();
    return false;
  }
  key_.clear();
  if (!lx.key(&key_)) return failure();
  // Taken before the colon, which stays unread until the next call settles it.
  key_end_ = lx.consumed();
  pending_ = Pending::Colon;
  return true;
}

std::expected<void, Error> Reader::finish() {
  if (!settle()) return std::unexpected(cur_.error);
  detail::Lexer lx(cur_);
  // A value still pending is checked and passed over, so only white space may remain after it.
  if (pending_ == Pending::Value && !lx.skip_value()) return failure();
  pending_ = Pending::None;
  lx.skip_ws();
  if (!lx.at_end()) {
    lx.fail("trailing characters", lx.peeked());
    return failure();
  }
  return {};
}

}  // namespace support::json
