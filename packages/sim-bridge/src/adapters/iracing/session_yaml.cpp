/*
 * Parses session text into a tree of typed YamlNode values, so that readers work with that tree
 * and not with yaml-cpp. parse_session_yaml loads the text, and a recursive converter copies the
 * result under a limit on nodes and depth. Plain scalars are given a kind by their form, while
 * quoted ones stay text. Lookups and typed accessors then answer with null or an empty optional on
 * a mismatch, and parse failures come back as a message instead of an exception.
 */
#include "sim_bridge/adapters/iracing/session_yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace sim_bridge::iracing {
namespace {

// Without aliases a text cannot hold more nodes than it has bytes; aliases must not blow it up
// beyond that, and nesting stays far from what the recursion below could not hold.
constexpr std::size_t kSpareNodes = 1024;
// The root has depth 0, so a node at depth 200 still passes and one at 201 stops the conversion.
constexpr int kMaxDepth = 200;

bool is_digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  // The empty case is rejected above because a bare prefix such as "0x" would otherwise pass as a
  // number with no digits.
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts decimal with an optional sign, and 0x or 0o without one. "-0x10" takes the decimal
// branch and fails at the 'x', while "010" is plain decimal 10.
std::optional<std::int64_t> parse_int(std::string_view s) {
  int base = 10;
  bool negative = false;
  if (s.starts_with("0x")) {
    s.remove_prefix(2);
    if (!is_digits(s, hex)) return std::nullopt;
    base = 16;
  } else if (s.starts_with("0o")) {
    s.remove_prefix(2);
    if (!is_digits(s, oct)) return std::nullopt;
    base = 8;
  } else {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (!is_digits(s, dec)) return std::nullopt;
  }
  // The digits are read as an unsigned magnitude and the sign is applied later, since the smallest
  // int64 has a magnitude one larger than the largest positive value.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit int64, so it cannot be cast and then negated;
    // it is mapped to the minimum directly.
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  // An integer that is too large is refused here, and plain() then tries it as a real number, so
  // it ends up as an approximate Real.
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && dec(s[i])) ++i, ++frac_digits;
  } else if (int_digits == 0) {
    return false;
  }
  // Rejects a lone point, with or without a sign, which has passed the checks so far.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && dec(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" remain text.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_real(std::string_view s) {
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) return std::numeric_limits<double>::infinity();
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) return -std::numeric_limits<double>::infinity();
  }
  for (std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (s == nan) return std::numeric_limits<double>::quiet_NaN();
  }
  // The form is checked before std::from_chars runs, because that function also accepts words such
  // as "inf" and "nan", which are ordinary text here.
  if (!is_core_float(s)) return std::nullopt;
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0.0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return digits.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

struct Converter {
  std::size_t max_nodes = 0;
  std::size_t nodes = 0;
  std::string error;

  // Fills out in place and returns false with error set as soon as a limit is hit. The tree is
  // then incomplete and must be discarded.
  bool convert(const YAML::Node& in, YamlNode& out, int depth) {
    // Each visit counts, so a node reached through several aliases is charged every time. That is
    // what bounds the expansion of nested aliases.
    if (++nodes > max_nodes) {
      error = "session information expands to more than " + std::to_string(max_nodes) + " nodes";
      return false;
    }
    if (depth > kMaxDepth) {
      error = "session information nests deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    switch (in.Type()) {
      case YAML::NodeType::Scalar: {
        const std::string& tag = in.Tag();
        // "!" marks a quoted (or block) scalar: always text. "?" is a plain one, resolved by its
        // form. An explicit !!str tag also means text.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
          // A quoted "12" therefore stays text, while an unquoted 12 goes through plain() and
          // becomes an integer.
          out = YamlNode::make_text(in.Scalar());
        } else {
          out = YamlNode::plain(in.Scalar());
        }
        return true;
      }
      case YAML::NodeType::Sequence: {
        out = YamlNode::sequence();
        for (const auto& element : in) {
          // A null placeholder is appended first and then filled through the returned reference.
          // This works because the recursion grows only the child's own lists, and the parent's
          // list is not extended until the call returns.
          if (!convert(element, out.push(YamlNode::null()), depth + 1)) return false;
        }
        return true;
      }
      case YAML::NodeType::Map: {
        out = YamlNode::map();
        for (const auto& entry : in) {
          // Only scalar keys can be looked up; others are left out.
          if (!entry.first.IsScalar()) continue;
          if (!convert(entry.second, out.add(entry.first.Scalar(), YamlNode::null()), depth + 1)) {
            return false;
          }
        }
        return true;
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        out = YamlNode::null();
        return true;
    }
    out = YamlNode::null();
    return true;
  }
};

}  // namespace

// Searches linearly, pairing keys_[i] with children_[i]. add() does not reject a repeated key, so
// the first of several equal keys is the one found. The pointer refers into this node.
const YamlNode* YamlNode::get(std::string_view key) const noexcept {
  if (kind_ != Kind::Map) return nullptr;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &children_[i];
  }
  return nullptr;
}

const YamlNode* YamlNode::at(std::size_t i) const noexcept {
  if (kind_ != Kind::Sequence || i >= children_.size()) return nullptr;
  return &children_[i];
}

// Gives a value for the Text kind only: an unquoted 12 is an Integer and has no text here. The
// view borrows from the node.
std::optional<std::string_view> YamlNode::text() const noexcept {
  if (kind_ != Kind::Text) return std::nullopt;
  return std::string_view(scalar_);
}
std::optional<std::int64_t> YamlNode::integer() const noexcept {
  if (kind_ != Kind::Integer) return std::nullopt;
  return integer_;
}
std::optional<double> YamlNode::real() const noexcept {
  if (kind_ != Kind::Real) return std::nullopt;
  return real_;
}
std::optional<bool> YamlNode::boolean() const noexcept {
  if (kind_ != Kind::Boolean) return std::nullopt;
  return boolean_;
}

YamlNode YamlNode::null() { return YamlNode{}; }

YamlNode YamlNode::make_text(std::string text) {
  YamlNode n;
  n.kind_ = Kind::Text;
  n.scalar_ = std::move(text);
  return n;
}

// Tries null, boolean, integer and real in that order and keeps the rest as text. Integer must
// precede real, since "3" fits both forms; "3.0" fails as an integer and becomes Real. The source
// text stays in scalar_ whatever the kind.
YamlNode YamlNode::plain(std::string text) {
  YamlNode n;
  n.scalar_ = std::move(text);
  const std::string_view s = n.scalar_;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    n.kind_ = Kind::Null;
  } else if (s == "true" || s == "True" || s == "TRUE") {
    n.kind_ = Kind::Boolean;
    n.boolean_ = true;
  } else if (s == "false" || s == "False" || s == "FALSE") {
    n.kind_ = Kind::Boolean;
  } else if (auto i = parse_int(s)) {
    n.kind_ = Kind::Integer;
    n.integer_ = *i;
  } else if (auto r = parse_real(s)) {
    n.kind_ = Kind::Real;
    n.real_ = *r;
  } else {
    n.kind_ = Kind::Text;
  }
  return n;
}

YamlNode YamlNode::map() {
  YamlNode n;
  n.kind_ = Kind::Map;
  return n;
}

YamlNode YamlNode::sequence() {
  YamlNode n;
  n.kind_ = Kind::Sequence;
  return n;
}

// Keys and children must grow together, as get() relies on equal indexes. The returned reference
// is valid only until the next child is added.
YamlNode& YamlNode::add(std::string key, YamlNode value) {
  keys_.push_back(std::move(key));
  children_.push_back(std::move(value));
  return children_.back();
}

YamlNode& YamlNode::push(YamlNode value) {
  children_.push_back(std::move(value));
  return children_.back();
}

std::expected<YamlNode, std::string> parse_session_yaml(std::string_view text) {
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // Empty or null input is reported as an error, so a caller does not mistake it for a valid but
    // empty session.
    if (!doc.IsDefined() || doc.IsNull()) return std::unexpected(std::string("no YAML document"));
    Converter converter;
    // The node budget grows with the input: a text of 100 bytes may expand to at most 1124 nodes.
    converter.max_nodes = text.size() + kSpareNodes;
    YamlNode root;
    if (!converter.convert(doc, root, 0)) return std::unexpected(converter.error);
    return root;
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Follows the keys one map at a time and gives null once any step is missing or is not a map. A
// null root is accepted, and an empty path returns the root itself.
const YamlNode* yaml_path(const YamlNode* root, std::initializer_list<std::string_view> path) {
  const YamlNode* node = root;
  for (std::string_view key : path) {
    if (node == nullptr) return nullptr;
    node = node->get(key);
  }
  return node;
}

}  // namespace sim_bridge::iracing
