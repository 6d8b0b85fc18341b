// What a display backend provides (GTK/WebKitGTK on the desktop, a headless one for tests), and
// what the shell core provides to it. One engine per application.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/types.hpp"
#include "shell/window.hpp"

namespace shell {

// Implemented by the shell core; the engine calls it from its loop thread.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // The page in window `label` called `command` (the full name as the page wrote it). The reply
  // is called exactly once, from any thread; the engine delivers it to the page.
  virtual void page_invoke(std::string_view label, std::string_view command, InvokeBody body,
                           bool local_page, InvokeCallback reply) = 0;
  // The user asked to close a window; the core asks the window's handlers, then destroys it
  // through the engine unless a handler cancelled.
  virtual void window_close_requested(std::string_view label) = 0;
  // Anything else that happened to a window, including its destruction by the system.
  virtual void window_event(std::string_view label, WindowEventKind kind) = 0;
};

// Implemented by a backend. Every method may be called from any thread; a backend that needs
// its UI thread marshals the call there.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual void attach(EngineHost* host) = 0;

  // The run loop: run() blocks the calling thread until quit(); post() queues fn for the loop's
  // thread (false once the loop has ended); on_loop_thread() tells whether the caller is on it.
  virtual void run() = 0;
  virtual void quit() = 0;
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool on_loop_thread() const = 0;

  // Windows by label; the core validates labels and refuses duplicates before it calls these.
  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_window_visible(std::string_view label) = 0;

  // Hands an event to the page of window `label`; payload is compact JSON text.
  virtual void deliver_event(std::string_view label, std::string_view event,
                             const std::string& payload_json) = 0;
};

}  // namespace shell
