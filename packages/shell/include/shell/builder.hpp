// Assembling and running the application: plug-ins (set up in registration order while the
// application is built), managed state, the application's command table, capabilities, the
// windows of the configuration, the setup hook (run on the loop's first turn) and the engine.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/engine.hpp"
#include "shell/invoke.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"

namespace shell {

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  template <class T, class... A>
  Builder& manage(A&&... args) {
    return add_state(typeid(T), std::make_shared<T>(std::forward<A>(args)...));
  }
  // The application's own command table, asked after the plug-ins' routes.
  Builder& invoke_handler(InvokeHandler handler);
  // Runs on the loop's first turn after the configured windows exist; an error ends run().
  Builder& setup(SetupHook hook);
  Builder& capability(Capability capability);
  // A plug-in entry's permission table (the application context carries every entry). A plug-in
  // registered under the same name that brings a table of its own must bring this one.
  Builder& permissions(std::string plugin, PluginPermissions table);
  Builder& window(WindowConfig config);
  // Default: a HeadlessEngine.
  Builder& engine(std::shared_ptr<Engine> engine);
  Builder& runtime(RuntimeOptions options);
  Builder& args(std::vector<std::string> args);

  // Starts the runtime, registers managed state, resolves the permissions and sets the
  // plug-ins up in registration order. A failing set-up stops everything and is the error:
  // "failed to initialize plugin `<name>`: <text>".
  std::expected<App, std::string> build();

 private:
  Builder& add_state(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  // Shuts down if that has not happened.
  ~App();

  AppHandle handle() const;

  // Runs the loop on the calling thread until an exit request is let through. On the first
  // turn: creates the configured windows, runs the setup hook, then reports Ready. Returns the
  // exit code, or "Failed to setup app: <text>" style errors from the first turn.
  std::expected<int, std::string> run(RunEventHandler on_event = {});
  // True when the exit that ended run() was a restart.
  bool restart_requested() const;

  // Calls the plug-ins' shutdown hooks, stops the runtime (pending tasks are dropped), and
  // releases managed state. Idempotent.
  void shutdown();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace shell
