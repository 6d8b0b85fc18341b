// The application handle: a cheap, thread-safe reference to the running application through
// which commands, plug-ins and tasks reach managed state, events, windows and the runtime.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/events.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"

namespace shell {

class Runtime;
class Window;
namespace detail {
struct AppCore;
}

// The exit code of an exit request that is part of a restart of the application.
inline constexpr int kRestartExitCode = 2147483647;

// One event of the run loop, handed to the run-event callback on the loop's thread.
class RunEvent {
 public:
  enum class Kind { Ready, ExitRequested, Exit };

  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // The code of an exit request; absent when the last window closed.
  std::optional<int> exit_code() const { return code_; }
  // Refuses an exit request (ignored for other kinds).
  void prevent_exit() { prevented_ = kind_ == Kind::ExitRequested; }
  bool exit_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

class AppHandle;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Managed state: one value per type. A second registration of a type already present is
  // ignored (returns false); the value first registered stays.
  template <class T, class... A>
  bool manage(A&&... args) const {
    return insert_state(typeid(T), std::make_shared<T>(std::forward<A>(args)...));
  }
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) const {
    return insert_state(typeid(T), std::move(value));
  }
  // The managed value of type T, or the error "state not managed: <type>". The reference is
  // valid for as long as the application runs.
  template <class T>
  std::expected<std::reference_wrapper<T>, std::string> state() const {
    auto found = find_state(typeid(T));
    if (!found) return std::unexpected(state_missing_text(typeid(T)));
    return std::ref(*static_cast<T*>(found.get()));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  // Events go to the pages of the windows and to the in-process listeners. Errors: an invalid
  // event name; for emit_to also a label that is not valid.
  std::expected<void, std::string> emit(std::string_view event, Json payload) const;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           Json payload) const;
  // Listeners run on the emitting thread; one that throws is logged and skipped.
  ListenerId listen(std::string event, EventHandler handler) const;
  ListenerId listen_any(EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // Runs a command as the page of window `label` would: the permission check, then the plug-in
  // named by "plugin:<name>|<command>", otherwise the application's command table. The reply
  // arrives exactly once, possibly later and on another thread.
  void invoke(std::string_view label, std::string_view command, InvokeBody body,
              InvokeCallback reply, bool local_page = true) const;

  // The runtime shared by all plug-ins; lives as long as the application.
  Runtime& runtime() const;
  bool spawn(std::function<void()> task) const;

  // Windows.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::expected<Window, std::string> create_window(WindowConfig config) const;

  // Runs fn on the run loop's thread (the main thread of a desktop backend). Returns false when
  // the loop has ended.
  bool run_on_main_thread(std::function<void()> fn) const;

  // Asks the run loop to end with `code`; the run-event callback may refuse.
  void exit(int code) const;
  // An exit request with kRestartExitCode; when let through, App::run reports a restart.
  void restart() const;

  // The process's command line as given to the builder.
  const std::vector<std::string>& args() const;

  detail::AppCore& core() const { return *core_; }

 private:
  bool insert_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_state(std::type_index type) const;
  static std::string state_missing_text(std::type_index type);

  std::shared_ptr<detail::AppCore> core_;
};

// A window by label. Operations on a window that no longer exists fail with an error text.
class Window {
 public:
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<bool, std::string> is_visible() const;
  // As the close button: close-request handlers may cancel it, otherwise the window goes.
  std::expected<void, std::string> close() const;
  // Destroys at once, without asking the handlers.
  std::expected<void, std::string> destroy() const;
  std::expected<void, std::string> emit(std::string_view event, Json payload) const;
  // Handlers run on the run loop's thread for every event of this window.
  std::expected<void, std::string> on_window_event(WindowEventHandler handler) const;

 private:
  AppHandle app_;
  std::string label_;
};

}  // namespace shell
