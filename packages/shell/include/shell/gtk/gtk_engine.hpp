// The desktop backend: the run loop is GTK's main loop on the thread that made the engine,
// windows are GtkWindows holding one WebKitWebView each, and pages come from the application's
// own URI scheme. Only pages of that scheme may call commands or be shown in a window.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/engine.hpp"

namespace shell::gtk {

struct GtkEngineOptions {
  // Pages are served as "<scheme>://localhost/<path>".
  std::string scheme = "pacefold-app";
  // The bytes of one page file by its exact path ("/index.html"), or nothing. The engine asks for
  // the path, then the path + ".html", then "/index.html".
  std::function<std::optional<std::string>(std::string_view path)> lookup{};
  // Where links to other origins go (the system's browser); default: the opener.
  std::function<void(std::string_view uri)> open_external{};
  // Icon of every window, RGBA rows, no padding (empty: none).
  std::vector<std::uint8_t> icon_rgba{};
  int icon_width = 0;
  int icon_height = 0;
  // Called on the loop's thread when a page finished loading, with the window's label (tests).
  std::function<void(std::string_view label)> on_page_loaded{};
  // Page tests only: lets a WebDriver session (WebKitWebDriver) drive the windows. The session's
  // request for a web view is answered with the view of `automation_window`. Off in every
  // normal start.
  bool automation = false;
  std::string automation_window = "main";
  // What the automation session reports as the browser.
  std::string automation_name;
  std::string automation_version;
  // Runs before the application's pages in automation mode only (test settings for the page).
  std::string automation_script;
};

// True when GTK can open the display; initialises GTK on the calling thread, which must then be
// the thread that runs the loop.
bool display_available();

class GtkEngine final : public Engine {
 public:
  // Fails when GTK cannot be initialised (no display).
  static std::expected<std::shared_ptr<GtkEngine>, std::string> create(GtkEngineOptions options);
  ~GtkEngine() override;

  void attach(EngineHost* host) override;
  void run() override;
  void quit() override;
  bool post(std::function<void()> fn) override;
  bool on_loop_thread() const override;

  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<bool, std::string> is_window_visible(std::string_view label) override;
  void deliver_event(std::string_view label, std::string_view event,
                     const std::string& payload_json) override;

  // The page address of a window definition's url ("index.html" ->
  // "<scheme>://localhost/index.html"); an error for pages of any other origin.
  std::expected<std::string, std::string> page_uri(std::string_view url) const;
  // Whether `uri` is a page of the application's own scheme.
  bool is_app_uri(std::string_view uri) const;
  // The page's URI shown in window `label` (tests).
  std::expected<std::string, std::string> current_uri(std::string_view label);
  // Runs `script` in the page of window `label` (tests and diagnostics).
  std::expected<void, std::string> run_script(std::string_view label, std::string script);

  struct Impl;

 private:
  explicit GtkEngine(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell::gtk
