/*
 * Splits a track's text into name and layout, trying a trailing parenthesis first and then a list
 * of separators, and otherwise keeps the whole text as the name.
 */
#include <array>

#include "sim_bridge/adapters/common/standings_order.hpp"
#include "support/text.hpp"

namespace sim_bridge {
namespace {

using support::text::trim;

TrackNameParts make_parts(std::string_view name, std::optional<std::string_view> layout) {
  TrackNameParts parts;
  parts.name = std::string(name);
  if (layout) {
    parts.layout = std::string(*layout);
    parts.displayName = parts.name + " - " + *parts.layout;
  } else {
    parts.displayName = parts.name;
  }
  return parts;
}

}  // namespace

TrackNameParts split_track_name(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return {};

  const auto open = t.rfind('(');
  // "Spa (GP)" gives "Spa" and "GP". An empty side, as in "Spa ()", falls through to the
  // separators.
  if (open != std::string_view::npos && open + 1 < t.size() && t.back() == ')') {
    const std::string_view name = trim(t.substr(0, open));
    const std::string_view layout = trim(t.substr(open + 1, t.size() - open - 2));
    if (!name.empty() && !layout.empty()) return make_parts(name, layout);
  }

  static constexpr std::array<std::string_view, 4> kSeparators = {" - ", " / ", " | ", ", "};
  // Table order decides, not place in the text, and each separator is sought from the right: "A -
  // B - C" gives "A - B" and "C".
  for (std::string_view sep : kSeparators) {
    const auto at = t.rfind(sep);
    if (at == std::string_view::npos) continue;
    const std::string_view name = trim(t.substr(0, at));
    const std::string_view layout = trim(t.substr(at + sep.size()));
    if (!name.empty() && !layout.empty()) return make_parts(name, layout);
  }
  return make_parts(t, std::nullopt);
}

}  // namespace sim_bridge
