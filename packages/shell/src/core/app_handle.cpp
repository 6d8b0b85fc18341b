/*
 * Gives application code its access to the core: AppHandle reaches state, listeners, tasks and
 * windows, and Window pairs a handle with a label. A Window does not own the window it names and
 * may outlive it, so its calls look the label up each time and fail with a "not found" text once
 * it is gone. Simple table access locks the core's mutex here; calls, events and exits are passed
 * on to AppCore.
 */
#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "app_core.hpp"
#include "shell/app.hpp"

namespace shell {

// The first value of a type stays: a second insert returns false and leaves it untouched. The flag
// is read under state_m, so an insert either lands before shutdown empties the table or is
// refused.
bool AppHandle::insert_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_m);
  if (core_->shut_down.load()) return false;
  return core_->states.emplace(type, std::move(value)).second;
}

// Null when the type has no state. The returned pointer shares ownership, so the value stays valid
// for its holder even after shutdown.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(core_->state_m);
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second;
}

std::string AppHandle::state_missing_text(std::type_index type) {
  int status = 0;
  // The demangled name comes from malloc, hence std::free as the deleter. For int the raw name "i"
  // becomes "int"; if demangling fails, the raw name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return fmt::format("state not managed: {}", status == 0 && name ? name.get() : type.name());
}

std::expected<void, std::string> AppHandle::emit(std::string_view event, Json payload) const {
  return core_->emit(std::nullopt, event, std::move(payload));
}

std::expected<void, std::string> AppHandle::emit_to(std::string_view label, std::string_view event,
                                                    Json payload) const {
  return core_->emit(label, event, std::move(payload));
}

// Ids start at 1 and are not reused after unlisten. The handler sits behind a shared_ptr so that
// emit can copy the pointer and call it without the lock.
ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  auto id = core_->next_listener.fetch_add(1);
  std::lock_guard lock(core_->listen_m);
  core_->listeners.push_back(
      {id, std::move(event), std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

ListenerId AppHandle::listen_any(EventHandler handler) const {
  auto id = core_->next_listener.fetch_add(1);
  std::lock_guard lock(core_->listen_m);
  core_->listeners.push_back(
      {id, std::nullopt, std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

// An unknown id does nothing. An emit already under way on another thread may hold a copy of the
// handler and still call it after this returns.
void AppHandle::unlisten(ListenerId id) const {
  std::shared_ptr<EventHandler> dropped;  // destroyed after the lock is released
  std::lock_guard lock(core_->listen_m);
  auto& ls = core_->listeners;
  for (auto it = ls.begin(); it != ls.end(); ++it) {
    if (it->id == id) {
      dropped = std::move(it->handler);
      ls.erase(it);
      break;
    }
  }
}

void AppHandle::invoke(std::string_view label, std::string_view command, InvokeBody body,
                       InvokeCallback reply, bool local_page) const {
  core_->dispatch(label, command, std::move(body), std::move(reply), local_page);
}

Runtime& AppHandle::runtime() const { return *core_->runtime; }

bool AppHandle::spawn(std::function<void()> task) const {
  return core_->runtime->spawn(std::move(task));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->has_window(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

// A snapshot in the map's sorted order; windows may come and go as soon as the lock is released.
std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> labels;
  std::lock_guard lock(core_->window_m);
  for (const auto& [label, record] : core_->windows) labels.push_back(label);
  return labels;
}

std::expected<Window, std::string> AppHandle::create_window(WindowConfig config) const {
  // Copied first, because config is moved away in the next step.
  std::string label = config.label;
  if (auto created = core_->create_window(std::move(config)); !created) {
    return std::unexpected(created.error());
  }
  return Window(*this, std::move(label));
}

// Goes through post even on the loop's own thread, unlike AppCore::on_loop, which calls fn
// directly there.
bool AppHandle::run_on_main_thread(std::function<void()> fn) const {
  if (!core_->engine) return false;
  return core_->engine->post(std::move(fn));
}

void AppHandle::exit(int code) const { core_->request_exit(code); }

// An ordinary exit request with a reserved code, so the run-event callback can prevent it too.
// App::restart_requested then tells the program's owner.
void AppHandle::restart() const { core_->request_exit(kRestartExitCode); }

const std::vector<std::string>& AppHandle::args() const { return core_->args; }

// ---------------------------------------------------------------------------------------------
// Window

namespace {
std::expected<void, std::string> missing(std::string_view label) {
  return std::unexpected(fmt::format("window `{}` not found", label));
}
}  // namespace

std::expected<void, std::string> Window::show() const {
  if (!app_.core().has_window(label_)) return missing(label_);
  return app_.core().engine->show_window(label_);
}

std::expected<void, std::string> Window::hide() const {
  if (!app_.core().has_window(label_)) return missing(label_);
  return app_.core().engine->hide_window(label_);
}

std::expected<void, std::string> Window::unminimize() const {
  if (!app_.core().has_window(label_)) return missing(label_);
  return app_.core().engine->unminimize_window(label_);
}

std::expected<void, std::string> Window::set_focus() const {
  if (!app_.core().has_window(label_)) return missing(label_);
  return app_.core().engine->focus_window(label_);
}

std::expected<bool, std::string> Window::is_visible() const {
  // missing yields an expected<void>, so its text is carried over into the expected<bool>.
  if (!app_.core().has_window(label_)) return std::unexpected(missing(label_).error());
  return app_.core().engine->is_window_visible(label_);
}

// Lets the window's handlers object, unlike destroy. Success means the request was made, not that
// the window is gone. The closure owns the core and a copy of the label because it may run after
// this Window has been destroyed.
std::expected<void, std::string> Window::close() const {
  if (!app_.core().has_window(label_)) return missing(label_);
  auto core = app_.core().shared_from_this();
  core->on_loop([core, label = label_] { core->window_close_requested(label); });
  return {};
}

std::expected<void, std::string> Window::destroy() const {
  return app_.core().destroy_window(label_);
}

std::expected<void, std::string> Window::emit(std::string_view event, Json payload) const {
  return app_.emit_to(label_, event, std::move(payload));
}

// The handler lives in the window's record and goes with it; a new window under the same label
// starts without handlers.
std::expected<void, std::string> Window::on_window_event(WindowEventHandler handler) const {
  return app_.core().add_window_handler(label_, std::move(handler));
}

}  // namespace shell
