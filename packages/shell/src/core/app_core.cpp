/*
 * Carries a call from a page or the application through the permission check to a plug-in or
 * application handler, spreads events to pages and native listeners, keeps the table of windows,
 * and takes the run loop from its first turn to exit and shutdown. Four mutexes split the state:
 * state_m, listen_m, window_m and loop_m. Functions copy what they need under one of them and
 * release it before calling a handler, a hook or the engine, so that such code can call back in
 * without a deadlock. No function here holds two of them at once.
 */
#include "app_core.hpp"

#include <fmt/format.h>

#include <exception>
#include <support/log.hpp>

namespace shell::detail {

namespace {

auto logger() { return support::log::get("shell"); }

// Needs a non-null exception_ptr, so callers pass std::current_exception() from inside a catch
// block. Rethrowing recovers the type: a std::exception gives its what(), while a thrown int or
// string gives the fixed text.
std::string what_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void reply_safely(const InvokeCallback& reply, InvokeResult result) {
  // Answer through a responder so that a throwing callback is contained like any other reply.
  Responder(std::string(), reply).respond(std::move(result));
}

constexpr std::string_view kShuttingDown = "the application is shutting down";

}  // namespace

AppCore::AppCore() = default;

AppCore::~AppCore() {
  // The engine is shared and may outlive the core, yet attach was given a bare pointer to it.
  // Clearing that pointer keeps the engine from calling a destroyed host.
  if (engine) engine->attach(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Commands

void AppCore::dispatch(std::string_view label, std::string_view command, InvokeBody body,
                       InvokeCallback reply, bool local_page) {
  std::string full(command);
  // The permission check comes first, so a refused caller gets the refusal even during shutdown.
  // On success the value in allowed goes on to the handler inside the Invoke.
  auto allowed = acl.check(full, label, local_page);
  if (!allowed) {
    // When the plug-in itself says it has no such command, the reply calls it unknown instead of
    // refused.
    const bool unknown = plugin_lacks(command);
    reply_safely(reply,
                 reject_text(unknown ? unknown_command_text(full) : std::move(allowed.error())));
    return;
  }
  // A shutdown can still begin after this test. The lookup below then finds either the plug-ins or
  // an emptied list, and with an emptied list the call is rejected as unknown.
  if (shut_down.load()) {
    reply_safely(reply, reject_text(std::string(kShuttingDown)));
    return;
  }
  InvokeHandler handler;
  std::string inner;
  {
    std::lock_guard lock(state_m);  // guards plugins/app_handler against shutdown's clearing
    constexpr std::string_view prefix = "plugin:";
    // "plugin:store|get" looks for the plug-in "store" and hands it "get". With no "|", or no
    // plug-in of that name, handler stays empty and the call ends as unknown. A command without
    // the prefix goes whole to app_handler.
    if (command.starts_with(prefix)) {
      auto rest = command.substr(prefix.size());
      auto bar = rest.find('|');
      if (bar != std::string_view::npos) {
        auto name = rest.substr(0, bar);
        for (const auto& plugin : plugins) {
          if (plugin.name == name) {
            // Copied, so that the handler stays valid after the lock is released, even if shutdown
            // swaps the plug-ins away while it runs.
            handler = plugin.invoke;
            inner = std::string(rest.substr(bar + 1));
            break;
          }
        }
      }
    } else {
      handler = app_handler;
      inner = full;
    }
  }
  Invoke invoke{handle(),
                std::string(label),
                inner,
                std::move(body),
                Responder(inner, std::move(reply)),
                std::move(*allowed)};
  // False from the handler means it does not know the command, which gets the same rejection as
  // having no handler. The text uses the full name because inner has lost the plug-in part.
  if (!handler || !call_handler(handler, invoke)) {
    invoke.responder.reject_text(unknown_command_text(full));
  }
}

// True only when a registered plug-in has a handles function and that function denies the name: if
// "store" handles just "get", "plugin:store|gte" gives true. Each doubtful case (no prefix, no
// "|", no such plug-in, no handles, an exception) gives false, so dispatch keeps the text of the
// permission check.
bool AppCore::plugin_lacks(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return false;
  auto rest = command.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::function<bool(std::string_view)> handles;
  {
    std::lock_guard lock(state_m);
    for (const auto& plugin : plugins) {
      if (plugin.name == rest.substr(0, bar)) {
        handles = plugin.handles;
        break;
      }
    }
  }
  if (!handles) return false;
  try {
    return !handles(rest.substr(bar + 1));
  } catch (...) {
    return false;  // the refusal stands
  }
}

bool AppCore::call_handler(const InvokeHandler& handler, Invoke& invoke) {
  try {
    return handler(invoke);
  } catch (...) {
    // A handler that throws must not take the application with it: the call is rejected
    // (unless the handler had already answered or taken the responder away).
    auto what = what_of(std::current_exception());
    logger()->error("command {} threw: {}", invoke.command, what);
    if (!invoke.responder.answered()) {
      invoke.responder.reject_text(command_failed_text(invoke.command, what));
    }
    // Counts as handled, so that dispatch does not reject the call a second time as unknown.
    return true;
  }
}

void AppCore::page_invoke(std::string_view label, std::string_view command, InvokeBody body,
                          bool local_page, InvokeCallback reply) {
  dispatch(label, command, std::move(body), std::move(reply), local_page);
}

// ---------------------------------------------------------------------------------------------
// Events

std::expected<void, std::string> AppCore::emit(std::optional<std::string_view> target,
                                               std::string_view event, Json payload) {
  if (!is_valid_event_name(event)) {
    return std::unexpected(
        std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names"));
  }
  if (target) {
    if (auto valid = validate_window_label(*target); !valid) return valid;
  }
  std::vector<std::string> labels;
  {
    std::lock_guard lock(window_m);
    if (target) {
      // A valid target without a window leaves labels empty: no page gets the event, but native
      // listeners still do and emit succeeds.
      if (windows.contains(*target)) labels.emplace_back(*target);
    } else {
      for (const auto& [label, record] : windows) labels.push_back(label);
    }
  }
  if (!labels.empty() && engine) {
    // Written once for all the windows, and before payload is moved into the Event below.
    std::string text = support::json::to_json(payload);
    for (const auto& label : labels) engine->deliver_event(label, event, text);
  }
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    std::lock_guard lock(listen_m);
    for (const auto& l : listeners) {
      // Listeners are chosen by event name alone, so they also hear events aimed at one window;
      // the Event carries the target. The copied pointer keeps a handler alive if unlisten drops
      // it during delivery.
      if (!l.event || *l.event == event) handlers.push_back(l.handler);
    }
  }
  if (handlers.empty()) return {};
  Event delivered{std::string(event), std::move(payload),
                  target ? std::optional<std::string>(std::string(*target)) : std::nullopt};
  for (const auto& handler : handlers) {
    try {
      (*handler)(delivered);
    } catch (...) {
      logger()->error("listener of {} threw: {}", event, what_of(std::current_exception()));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Windows

std::expected<void, std::string> AppCore::create_window(WindowConfig config) {
  if (auto valid = validate_window_label(config.label); !valid) return valid;
  if (shut_down.load()) return std::unexpected(std::string(kShuttingDown));
  {
    std::lock_guard lock(window_m);
    if (windows.contains(config.label)) {
      return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
    }
    // Recorded before the engine builds the window, so that events reported during creation find
    // it and a second call with the same label is refused meanwhile. If the engine fails, the
    // record is taken out again.
    windows.emplace(config.label, WindowRecord{config, {}});
  }
  if (auto created = engine->create_window(config); !created) {
    std::lock_guard lock(window_m);
    windows.erase(config.label);
    return created;
  }
  return {};
}

bool AppCore::has_window(std::string_view label) {
  std::lock_guard lock(window_m);
  return windows.contains(label);
}

std::expected<void, std::string> AppCore::add_window_handler(std::string_view label,
                                                             WindowEventHandler handler) {
  std::lock_guard lock(window_m);
  auto found = windows.find(label);
  if (found == windows.end()) return std::unexpected(fmt::format("window `{}` not found", label));
  found->second.handlers.push_back(std::make_shared<WindowEventHandler>(std::move(handler)));
  return {};
}

// Handlers run in the order they were added, all on the same event object, so a prevent_close by
// one of them stands for the rest. One added while this runs misses the current event, and one
// that throws is logged without stopping the others.
void AppCore::fire_window_event(std::string_view label, WindowEvent& event) {
  std::vector<std::shared_ptr<WindowEventHandler>> handlers;
  {
    std::lock_guard lock(window_m);
    auto found = windows.find(label);
    if (found != windows.end()) handlers = found->second.handlers;
  }
  for (const auto& handler : handlers) {
    try {
      (*handler)(event);
    } catch (...) {
      logger()->error("window event handler of {} threw: {}", label,
                      what_of(std::current_exception()));
    }
  }
}

std::expected<void, std::string> AppCore::destroy_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(fmt::format("window `{}` not found", label));
  auto destroyed = engine->destroy_window(label);
  // The engine reports the destruction through window_event(Destroyed), which forgets the
  // window; a backend that does not report it is covered here.
  if (destroyed && has_window(label)) window_event(label, WindowEventKind::Destroyed);
  return destroyed;
}

void AppCore::window_close_requested(std::string_view label) {
  WindowEvent event(std::string(label), WindowEventKind::CloseRequested);
  fire_window_event(label, event);
  if (!event.close_prevented()) (void)destroy_window(label);
}

// Handlers hear of Destroyed while the window is still in the table, since that is where they are
// kept. A repeated Destroyed for the same label finds no record and returns early, so it cannot
// ask for a second exit.
void AppCore::window_event(std::string_view label, WindowEventKind kind) {
  WindowEvent event(std::string(label), kind);
  fire_window_event(label, event);
  if (kind != WindowEventKind::Destroyed) return;
  bool last = false;
  {
    std::lock_guard lock(window_m);
    auto found = windows.find(label);
    if (found == windows.end()) return;
    windows.erase(found);
    last = windows.empty();
  }
  // The last window gone is an exit request without a code; the run-event callback decides.
  if (last && !shut_down.load()) request_exit(std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Run loop

bool AppCore::on_loop(std::function<void()> fn) {
  if (!engine) return false;
  // On the loop's thread fn runs before on_loop returns, so a caller must not hold a mutex that fn
  // takes.
  if (engine->on_loop_thread()) {
    fn();
    return true;
  }
  return engine->post(std::move(fn));
}

// Only asks: the decision is made on the loop's thread, where the callback may prevent the exit.
// The weak pointer keeps a queued request from holding the core alive.
void AppCore::request_exit(std::optional<int> code) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  on_loop([weak, code] {
    auto self = weak.lock();
    if (!self) return;
    RunEventHandler handler;
    {
      std::lock_guard lock(self->loop_m);
      // Once run has left the loop there is nothing to quit, and the exit code has already been
      // read.
      if (self->loop_ended) return;
      handler = self->on_run_event;
    }
    RunEvent event(RunEvent::Kind::ExitRequested, code);
    if (handler) {
      try {
        handler(self->handle(), event);
      } catch (...) {
        logger()->error("run-event callback threw: {}", what_of(std::current_exception()));
      }
    }
    if (event.exit_prevented()) return;
    {
      std::lock_guard lock(self->loop_m);
      // A request without a code, as after the last window, gives exit code 0 and no restart;
      // exit(3) gives 3; kRestartExitCode also sets restart. A later request overwrites an earlier
      // one.
      self->exit_code = code.value_or(0);
      self->restart = code == kRestartExitCode;
    }
    self->engine->quit();
  });
}

// Start-up in order: windows, setup hook, then the Ready event. The first window or hook that
// fails stores its text in fatal and quits the loop, which App::run turns into its error; the
// later steps are skipped. An exception from the Ready callback is only logged.
void AppCore::first_turn() {
  auto fail = [this](std::string text) {
    {
      std::lock_guard lock(loop_m);
      fatal = std::move(text);
    }
    engine->quit();
  };
  for (const auto& config : startup_windows) {
    if (!config.create_at_startup) continue;
    if (auto created = create_window(config); !created) return fail(created.error());
  }
  if (setup_hook) {
    std::expected<void, std::string> done;
    try {
      done = setup_hook(handle());
    } catch (...) {
      done = std::unexpected(what_of(std::current_exception()));
    }
    if (!done) return fail(done.error());
  }
  RunEventHandler handler;
  {
    std::lock_guard lock(loop_m);
    handler = on_run_event;
  }
  if (handler) {
    RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    try {
      handler(handle(), ready);
    } catch (...) {
      logger()->error("run-event callback threw: {}", what_of(std::current_exception()));
    }
  }
}

void AppCore::shutdown() {
  // The first caller does the work and later ones return at once, which lets both an explicit
  // shutdown and App's destructor call this. The flag is set before any table is emptied, so
  // insert_state cannot add a value behind the sweep.
  if (shut_down.exchange(true)) return;
  std::vector<Plugin> owned_plugins;
  {
    std::lock_guard lock(state_m);
    owned_plugins = plugins;
  }
  AppHandle self = handle();
  // Last registered, first shut down: plug-ins A, B, C stop as C, B, A, so a plug-in can still
  // rely on those registered before it. Managed states and the runtime are still there for these
  // hooks.
  for (auto it = owned_plugins.rbegin(); it != owned_plugins.rend(); ++it) {
    if (!it->on_shutdown) continue;
    try {
      it->on_shutdown(self);
    } catch (...) {
      logger()->error("shutdown of plugin {} threw: {}", it->name,
                      what_of(std::current_exception()));
    }
  }
  owned_plugins.clear();
  // Tasks still queued or suspended are destroyed here; calls they held are rejected.
  runtime->stop();
  // Everything that may hold an AppHandle goes, so that the core is not kept alive by itself.
  // Destructors run outside the locks: they may call back into the application.
  std::unordered_map<std::type_index, std::shared_ptr<void>> old_states;
  // Locals die in reverse order of declaration, so handlers and plug-ins go before the states they
  // may use. self was declared earlier still and keeps the core alive until all of them are gone.
  std::vector<Plugin> old_plugins;
  InvokeHandler old_app_handler;
  SetupHook old_setup;
  {
    std::lock_guard lock(state_m);
    old_states.swap(states);
    old_plugins.swap(plugins);
    old_app_handler.swap(app_handler);
    old_setup.swap(setup_hook);
  }
  std::vector<Listener> old_listeners;
  {
    std::lock_guard lock(listen_m);
    old_listeners.swap(listeners);
  }
  std::map<std::string, WindowRecord, std::less<>> old_windows;
  {
    std::lock_guard lock(window_m);
    old_windows.swap(windows);
  }
  RunEventHandler old_run;
  {
    std::lock_guard lock(loop_m);
    old_run.swap(on_run_event);
  }
}

}  // namespace shell::detail
