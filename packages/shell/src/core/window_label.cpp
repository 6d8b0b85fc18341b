#include <string_view>

#include "shell/events.hpp"
#include "shell/window.hpp"

namespace shell {

std::expected<void, std::string> validate_window_label(std::string_view label) {
  // Labels follow the same character rule as event names: they are used in event targets.
  if (!is_valid_event_name(label)) {
    return std::unexpected(std::string(
        "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return {};
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with "*" only, iterative with one backtrack point: linear for the patterns we use.
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace shell
