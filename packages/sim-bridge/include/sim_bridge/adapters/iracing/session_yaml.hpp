// iRacing's session information as an immutable tree of YAML nodes. A scalar keeps the kind its
// style gives it: a quoted "17" is text while a plain 17 is an integer and a plain 0xffda59 a
// hexadecimal integer (YAML 1.2 core schema for plain scalars).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim_bridge::iracing {

class YamlNode {
 public:
  enum class Kind : std::uint8_t { Null, Text, Integer, Real, Boolean, Map, Sequence };

  Kind kind() const noexcept { return kind_; }
  bool is_map() const noexcept { return kind_ == Kind::Map; }
  bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }

  // The node under `key` of a map; null for a missing key or a node that is not a map.
  const YamlNode* get(std::string_view key) const noexcept;
  // Element i of a sequence; null when out of range or not a sequence.
  const YamlNode* at(std::size_t i) const noexcept;
  // Elements of a sequence, or values of a map, in document order.
  const std::vector<YamlNode>& children() const noexcept { return children_; }
  std::size_t size() const noexcept { return children_.size(); }

  // Only a text node gives text; only an integer node an integer; only a real node a real
  // (its text parsed as f64).
  std::optional<std::string_view> text() const noexcept;
  std::optional<std::int64_t> integer() const noexcept;
  std::optional<double> real() const noexcept;
  std::optional<bool> boolean() const noexcept;
  // The scalar as written, for any scalar kind.
  const std::string& scalar() const noexcept { return scalar_; }

  // Builders, for the parser and for tests.
  static YamlNode null();
  static YamlNode make_text(std::string text);
  // A plain scalar, resolved to null, boolean, integer, real or text.
  static YamlNode plain(std::string text);
  static YamlNode map();
  static YamlNode sequence();
  YamlNode& add(std::string key, YamlNode value);  // map entry; returns the value
  YamlNode& push(YamlNode value);                  // sequence element; returns it

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  double real_ = 0.0;
  std::string scalar_;
  std::vector<std::string> keys_;  // map keys, one per child
  std::vector<YamlNode> children_;
};

using SessionDocument = std::shared_ptr<const YamlNode>;

// Parses the first document of `text`. Errors: the YAML reader's message, "no YAML document" for
// a text without one, or a limit message for nesting or alias expansion beyond what a session
// text can hold.
std::expected<YamlNode, std::string> parse_session_yaml(std::string_view text);

// A node along `path` from `root` (each step a map key); null when any step is missing.
const YamlNode* yaml_path(const YamlNode* root, std::initializer_list<std::string_view> path);

}  // namespace sim_bridge::iracing
