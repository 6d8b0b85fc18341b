/*
 * Small helpers for command results, and the character rule that event names and window labels
 * share.
 */
#include "shell/types.hpp"

#include "shell/events.hpp"

namespace shell {

InvokeResult reject_text(std::string text) { return std::unexpected(Json(std::move(text))); }

// A string error comes back without JSON quotes; any other value is returned as its JSON text.
std::string rejection_text(const Json& error) {
  if (const auto* text = error.as_string()) return *text;
  return support::json::to_json(error);
}

InvokeBody no_args() { return Json::object(); }

namespace {
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}
}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

}  // namespace shell
