/*
 * Gathers the parts of an application, checks them together, and turns them into a running core
 * owned by an App. The setters only store; build validates, assembles the core, starts the runtime
 * and sets up the plug-ins, in that order. App::run then drives the engine's loop once and returns
 * the exit code, while shutdown, called explicitly or by App's destructor, releases what the core
 * holds.
 */
#include "shell/builder.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <set>
#include <support/log.hpp>

#include "app_core.hpp"
#include "shell/headless.hpp"

namespace shell {

struct Builder::Parts {
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  InvokeHandler app_handler;
  SetupHook setup;
  std::vector<Capability> capabilities;
  PermissionTables extra_permissions;
  std::vector<WindowConfig> windows;
  std::shared_ptr<Engine> engine;
  RuntimeOptions runtime;
  std::vector<std::string> args;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here because destroying the unique_ptr needs the complete Parts type. A moved-from
// builder has no Parts, so it may only be destroyed or assigned to.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
  parts_->states.emplace_back(type, std::move(value));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  // The last handler given wins, as with the setup hook, engine, runtime options and arguments;
  // plug-ins, states, capabilities and windows add up instead.
  parts_->app_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::capability(Capability capability) {
  parts_->capabilities.push_back(std::move(capability));
  return *this;
}

Builder& Builder::permissions(std::string plugin, PluginPermissions table) {
  parts_->extra_permissions[std::move(plugin)] = std::move(table);
  return *this;
}

Builder& Builder::window(WindowConfig config) {
  parts_->windows.push_back(std::move(config));
  return *this;
}

Builder& Builder::engine(std::shared_ptr<Engine> engine) {
  parts_->engine = std::move(engine);
  return *this;
}

Builder& Builder::runtime(RuntimeOptions options) {
  parts_->runtime = std::move(options);
  return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}

std::expected<App, std::string> Builder::build() {
  auto parts = std::move(parts_);
  // The builder is left empty but usable. Parts taken by a build that fails are not given back.
  parts_ = std::make_unique<Parts>();

  // Check everything that can be checked before anything starts.
  // Tables given to the builder (the application context's) are the ones checked; a plug-in's
  // own table fills in where none was given and must agree where one was.
  PermissionTables tables = parts->extra_permissions;
  std::set<std::string, std::less<>> names;
  for (const auto& plugin : parts->plugins) {
    if (plugin.name.empty()) return std::unexpected(std::string("a plugin has no name"));
    if (!names.insert(plugin.name).second) {
      return std::unexpected(fmt::format("plugin `{}` is registered twice", plugin.name));
    }
    if (plugin.permissions.empty()) continue;
    // emplace leaves an existing table alone: if only the plug-in brings one, it is added; if the
    // builder was given one too, the two must be equal or the build fails.
    auto [given, added] = tables.emplace(plugin.name, plugin.permissions);
    if (!added && given->second != plugin.permissions) {
      return std::unexpected(
          fmt::format("plugin `{}` declares permissions other than its table's", plugin.name));
    }
  }
  for (const auto& config : parts->windows) {
    // Duplicate labels are not looked for here; create_window refuses the second one in the loop's
    // first turn.
    if (auto valid = validate_window_label(config.label); !valid) {
      return std::unexpected(valid.error());
    }
  }
  auto acl = Acl::resolve(tables, parts->capabilities);
  if (!acl) return std::unexpected(acl.error());

  auto core = std::make_shared<detail::AppCore>();
  core->args = std::move(parts->args);
  core->engine = parts->engine ? std::move(parts->engine) : std::make_shared<HeadlessEngine>();
  // The engine gets a bare pointer, which AppCore's destructor clears again.
  core->engine->attach(core.get());
  core->runtime = std::make_unique<Runtime>(std::move(parts->runtime));
  core->acl = std::move(*acl);
  core->app_handler = std::move(parts->app_handler);
  core->setup_hook = std::move(parts->setup);
  core->startup_windows = std::move(parts->windows);
  // For a type added twice the first value is kept, the same rule as insert_state.
  for (auto& [type, value] : parts->states) core->states.emplace(type, std::move(value));
  core->plugins = std::move(parts->plugins);
  // Started before the plug-ins are set up, so that their setup can already spawn tasks.
  core->runtime->start();
  // From here on app owns the core, so leaving this function early also shuts it down.
  App app(core);

  // Plug-ins set up in registration order; the first failure ends the build.
  AppHandle handle = core->handle();
  // Walks a copy, which stays whole even when shutdown empties the core's own list during the
  // loop.
  for (const auto& plugin : std::vector<Plugin>(core->plugins)) {
    if (!plugin.setup) continue;
    std::expected<void, std::string> done;
    try {
      done = plugin.setup(handle);
    } catch (const std::exception& e) {
      done = std::unexpected(std::string(e.what()));
    } catch (...) {
      done = std::unexpected(std::string("unknown exception"));
    }
    if (!done) {
      // Shutting down releases the plug-ins, so the text is made first.
      auto text = fmt::format("failed to initialize plugin `{}`: {}", plugin.name, done.error());
      // Runs on_shutdown for all registered plug-ins, including those whose setup has not run: if
      // B fails among A, B, C, the hooks run as C, B, A. Such a hook must cope with a missing
      // setup.
      app.shutdown();
      return std::unexpected(std::move(text));
    }
  }
  return app;
}

// ---------------------------------------------------------------------------------------------
// App

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
// The application held so far is shut down before its core is replaced. The source is left without
// a core, which shutdown accepts but handle, run and restart_requested do not.
App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}
App::~App() { shutdown(); }

AppHandle App::handle() const { return core_->handle(); }

// Blocks until the engine's loop ends, and works once per App. A start-up failure comes back as
// the error, without an Exit event. Otherwise the callback gets Exit with the code while plug-ins
// and states are still in place, since run itself does not shut down.
std::expected<int, std::string> App::run(RunEventHandler on_event) {
  auto& core = *core_;
  {
    std::lock_guard lock(core.loop_m);
    if (core.loop_started) return std::unexpected(std::string("the run loop has already run"));
    core.loop_started = true;
    core.on_run_event = std::move(on_event);
  }
  std::weak_ptr<detail::AppCore> weak = core_;
  // Queued before the loop runs, so start-up happens on the loop's thread.
  core.engine->post([weak] {
    if (auto self = weak.lock()) self->first_turn();
  });
  core.engine->run();
  RunEventHandler handler;
  int code = 0;
  std::optional<std::string> fatal;
  {
    std::lock_guard lock(core.loop_m);
    // Set before the Exit callback, so that an exit request made from it is ignored.
    core.loop_ended = true;
    handler = core.on_run_event;
    code = core.exit_code;
    fatal = core.fatal;
  }
  if (fatal) return std::unexpected(*fatal);
  if (handler) {
    RunEvent exit(RunEvent::Kind::Exit, code);
    try {
      handler(handle(), exit);
    } catch (...) {
      support::log::get("shell")->error("run-event callback threw at exit");
    }
  }
  return code;
}

// Worth asking after run has returned, since the flag is set when an exit request is accepted.
bool App::restart_requested() const {
  std::lock_guard lock(core_->loop_m);
  return core_->restart;
}

void App::shutdown() {
  if (core_) core_->shutdown();
}

}  // namespace shell
