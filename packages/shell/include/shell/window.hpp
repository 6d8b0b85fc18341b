// Windows are known by their label; a definition says how a window is built.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct WindowConfig {
  std::string label{};
  std::string url = "index.html";
  std::string title{};
  double width = 800;
  double height = 600;
  std::optional<double> min_width{};
  std::optional<double> min_height{};
  bool resizable = true;
  bool maximizable = true;
  bool centered = false;
  bool always_on_top = false;
  bool visible = true;
  // Created by the shell when the application starts (the windows of the configuration).
  bool create_at_startup = true;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Shown, Hidden };

// Handed to window-event handlers; only a close request can be cancelled.
class WindowEvent {
 public:
  WindowEvent(std::string label, WindowEventKind kind) : label_(std::move(label)), kind_(kind) {}
  const std::string& label() const { return label_; }
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  std::string label_;
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// Labels hold only letters, digits and "-", "/", ":", "_"; the error is the text pages see.
std::expected<void, std::string> validate_window_label(std::string_view label);

// Whole-label match of a capability's window pattern: "*" matches any run of characters (the
// empty run included); every other character matches itself.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace shell
