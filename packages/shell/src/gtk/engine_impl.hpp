// What the GTK engine's files share: the engine's state and the per-window parts. Everything in
// here is touched on the loop's thread only, except where a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/gtk/gtk_engine.hpp"

namespace shell::gtk {

struct WindowParts {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Counts page loads, so that an answer to a call of an earlier page is dropped.
  std::uint64_t page_generation = 0;
  GtkEngine::Impl* engine = nullptr;
};

struct GtkEngine::Impl {
  GtkEngineOptions options;
  std::thread::id ui_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  // 0: not run yet, 1: running, 2: ended.
  std::atomic<int> state{0};
  std::atomic<bool> quit_requested{false};

  mutable std::mutex host_m;
  EngineHost* host = nullptr;  // guarded by host_m

  std::map<std::string, std::unique_ptr<WindowParts>, std::less<>> windows;
  std::weak_ptr<Impl> self;

  EngineHost* current_host() const {
    std::lock_guard lock(host_m);
    return host;
  }
  WindowParts* find(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }
  bool is_app_uri(std::string_view uri) const;
  void open_external(std::string_view uri) const;
  // Runs fn on the loop's thread; false once the loop has ended.
  bool post(std::function<void()> fn);
  void evaluate(WindowParts& parts, const std::string& script);
};

// asset_scheme.cpp
void register_app_scheme(GtkEngine::Impl& engine);
std::string mime_type_of(std::string_view path);

// page_channel.cpp: the user script and the message handler of one window's content manager.
void attach_page_channel(WindowParts& parts);
void detach_page_channel(WindowParts& parts);

// navigation.cpp: which pages a window may show, and links that leave the application.
void attach_navigation_policy(WindowParts& parts);

}  // namespace shell::gtk
