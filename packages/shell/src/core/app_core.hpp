// The application's shared state behind every AppHandle, and the host side of the engine.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"
#include "shell/engine.hpp"
#include "shell/invoke.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"

namespace shell::detail {

struct AppCore final : EngineHost, std::enable_shared_from_this<AppCore> {
  AppCore();
  ~AppCore() override;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Fixed once built.
  std::vector<std::string> args;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Runtime> runtime;
  Acl acl;
  std::vector<Plugin> plugins;  // registration order
  InvokeHandler app_handler;
  SetupHook setup_hook;
  std::vector<WindowConfig> startup_windows;

  // Managed state.
  std::mutex state_m;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Listeners.
  struct Listener {
    ListenerId id;
    std::optional<std::string> event;  // empty: every event
    std::shared_ptr<EventHandler> handler;
  };
  std::mutex listen_m;
  std::vector<Listener> listeners;
  std::atomic<ListenerId> next_listener{1};

  // Windows known to the shell, by label.
  struct WindowRecord {
    WindowConfig config;
    std::vector<std::shared_ptr<WindowEventHandler>> handlers;
  };
  std::mutex window_m;
  std::map<std::string, WindowRecord, std::less<>> windows;

  // Run loop.
  std::mutex loop_m;
  RunEventHandler on_run_event;
  bool loop_started = false;
  bool loop_ended = false;
  int exit_code = 0;
  bool restart = false;
  std::optional<std::string> fatal;
  std::atomic<bool> shut_down{false};

  void dispatch(std::string_view label, std::string_view command, InvokeBody body,
                InvokeCallback reply, bool local_page);
  std::expected<void, std::string> emit(std::optional<std::string_view> target,
                                        std::string_view event, Json payload);
  std::expected<void, std::string> create_window(WindowConfig config);
  std::expected<void, std::string> destroy_window(std::string_view label);
  bool has_window(std::string_view label);
  std::expected<void, std::string> add_window_handler(std::string_view label,
                                                      WindowEventHandler handler);
  void request_exit(std::optional<int> code);
  // Runs fn on the loop's thread: at once when already there, otherwise posted.
  bool on_loop(std::function<void()> fn);
  void first_turn();
  void shutdown();

  // EngineHost
  void page_invoke(std::string_view label, std::string_view command, InvokeBody body,
                   bool local_page, InvokeCallback reply) override;
  void window_close_requested(std::string_view label) override;
  void window_event(std::string_view label, WindowEventKind kind) override;

 private:
  void fire_window_event(std::string_view label, WindowEvent& event);
  bool call_handler(const InvokeHandler& handler, Invoke& invoke);
  // A plug-in command whose plug-in declares its table and lacks the name.
  bool plugin_lacks(std::string_view command);
};

}  // namespace shell::detail
