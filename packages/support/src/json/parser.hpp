// Internal: builds the tree of one value from the text under a cursor.
#pragma once

#include "json/lexer.hpp"
#include "support/json.hpp"

namespace support::json {

class Parser {
 public:
  explicit Parser(detail::Cursor& c) : lx_(c) {}

  // Containers are built in place so that, when the text turns out to be broken, the part read so
  // far stays in the tree (children that failed as scalars are left out; a member whose value
  // failed keeps its key with a null placeholder): a decoder of trees can then report an error
  // that stands earlier in the text than the syntax error, as a reader in one pass would.
  bool value(Value& out);

 private:
  bool array(Value& out);
  bool object(Value& out);

  detail::Lexer lx_;
};

}  // namespace support::json
