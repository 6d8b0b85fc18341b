// Rebuilds the tree of one value through the pull reader's calls alone, so that tests and the
// fuzz target can hold it against parse(): same values, same spans, same errors.
#pragma once

#include <expected>

#include "support/json.hpp"

namespace json_test {

inline std::expected<support::json::Value, support::json::Error> pull_walk(
    support::json::Reader& r) {
  namespace json = support::json;
  auto next = r.peek();
  if (!next) return std::unexpected(next.error());
  const json::Position begin = r.position();
  if (*next != json::Token::Array && *next != json::Token::Object) return r.read_scalar();
  json::Value out = *next == json::Token::Array ? json::Value::array() : json::Value::object();
  if (*next == json::Token::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto element = pull_walk(r);
      if (!element) return element;
      out.as_array()->push_back(std::move(*element));
    }
  } else {
    if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
    for (;;) {
      auto more = r.next_key();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      json::Member m{std::string(r.key()), json::Value(), r.key_end()};
      auto value = pull_walk(r);
      if (!value) return std::unexpected(value.error());
      m.value = std::move(*value);
      out.as_object()->push_back(std::move(m));
    }
  }
  out.set_span(begin, r.position());
  return out;
}

// The whole text through pull_walk, then its end.
inline std::expected<support::json::Value, support::json::Error> pull_parse(std::string_view text) {
  support::json::Reader r(text);
  auto v = pull_walk(r);
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return v;
}

}  // namespace json_test
