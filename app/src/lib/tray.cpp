/*
 * Builds the tray icon with its menu and texts, turns clicks into window and quit actions, and
 * keeps the icon in step with the recorder. create_tray stores the new icon in app state twice, in
 * TrayRegistry and as TrayStatusItem, and the polling coroutine from spawn_tray_status_task looks
 * both up when the status line changes, skipping whichever is absent. The item ids set in
 * tray_menu_items are the ones on_tray_menu_event compares, so the two must change together.
 * HeadlessTray keeps its icons in memory by id, so that events can be raised from code and the
 * resulting texts read back.
 */
#include "pacefold/lib/tray.hpp"

#include <fmt/format.h>

#include <shell/coro.hpp>
#include <support/log.hpp>

#include "lib_log.hpp"
#include "pacefold/lib/exit_policy.hpp"

namespace pacefold {

namespace {

const std::string kSeparator =
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

}  // namespace

// Separators and the status line are ordinary items with enabled set to false, so they can be
// shown but not chosen. The status text here has to match what tray_texts gives for Idle, as it
// stands until the first poll replaces it.
std::vector<TrayMenuItem> tray_menu_items() {
  return {{"show_window", "Show Window", true}, {"open_viewer", "Open Viewer", true},
          {"sep1", kSeparator, false},          {"status", "Status: Idle", false},
          {"sep2", kSeparator, false},          {"quit", "Quit Pacefold", true}};
}

TrayTexts tray_texts(const RecorderStatus& status) {
  switch (status.state) {
    case RecordingState::Idle:
      return {"Pacefold \u2014 Idle", "Status: Idle"};
    case RecordingState::Connecting:
      return {"Pacefold \u2014 Connecting...", "Status: Connecting..."};
    case RecordingState::WaitingForSession:
      return {"Pacefold \u2014 Waiting for session", "Status: Waiting for session"};
    // Track "Spa", car "GT3" and lap 7 give the tooltip "Recording: Spa GT3 (Lap 7)" and the
    // status line "Recording ▶ Spa L7", each behind its prefix. The car appears in the tooltip
    // alone, so a change of car leaves the status line as it was.
    case RecordingState::Recording: {
      const std::string track = status.trackName.value_or("Unknown");
      const std::string car = status.carName.value_or("");
      return {
          fmt::format("Pacefold \u2014 Recording: {} {} (Lap {})", track, car, status.currentLap),
          fmt::format("Status: Recording \u25b6 {} L{}", track, status.currentLap)};
    }
    case RecordingState::Error:
      break;
  }
  // Reached for Error and for a value outside the enum, so the function returns texts on every
  // path.
  return {"Pacefold \u2014 Error", "Status: Error"};
}

// ---------------------------------------------------------------------------------------------

struct HeadlessTray::Icon final : TrayIcon {
  // Guards spec, which the setters change while HeadlessTray's readers copy from it.
  mutable std::mutex m;
  TrayIconSpec spec;
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    std::lock_guard lock(m);
    spec.tooltip = std::string(text);
    return {};
  }
  std::expected<void, std::string> set_item_text(std::string_view item_id,
                                                 std::string_view text) override {
    std::lock_guard lock(m);
    for (auto& item : spec.menu) {
      if (item.id == item_id) {
        item.text = std::string(text);
        return {};
      }
    }
    return std::unexpected(fmt::format("menu item `{}` not found", item_id));
  }
};

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessTray::create(TrayIconSpec spec) {
  std::lock_guard lock(m_);
  // The exchange empties fail_text_ as it returns it, so an armed failure hits one create and the
  // next one succeeds. Arming with an empty text has no effect.
  if (!fail_text_.empty()) return std::unexpected(std::exchange(fail_text_, {}));
  auto icon = std::make_shared<Icon>();
  // Copied before spec is moved from, because the map key is needed afterwards. An id already in
  // the map gets the new icon in place of the old.
  std::string id = spec.id;
  icon->spec = std::move(spec);
  icons_[id] = icon;
  return icon;
}

// Returns shared ownership, so the icon stays alive after m_ is released even if create replaces
// it in the map. Callers take the icon's own lock after this returns and never hold both locks at
// once.
std::shared_ptr<HeadlessTray::Icon> HeadlessTray::find(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

bool HeadlessTray::has(std::string_view id) const { return find(id) != nullptr; }

std::string HeadlessTray::tooltip(std::string_view id) const {
  auto icon = find(id);
  if (!icon) return {};
  std::lock_guard lock(icon->m);
  return icon->spec.tooltip;
}

std::string HeadlessTray::item_text(std::string_view id, std::string_view item_id) const {
  // Walks a copy of the menu, so no lock is held during the search.
  for (const auto& item : menu(id)) {
    if (item.id == item_id) return item.text;
  }
  return {};
}

std::vector<TrayMenuItem> HeadlessTray::menu(std::string_view id) const {
  auto icon = find(id);
  if (!icon) return {};
  std::lock_guard lock(icon->m);
  return icon->spec.menu;
}

void HeadlessTray::click(std::string_view id, std::string_view item_id) const {
  auto icon = find(id);
  if (!icon) return;
  // The handler is copied under the lock and called after it is released. A handler that sets an
  // item's text on the same icon would otherwise lock the same non-recursive mutex twice. An
  // unknown item_id leaves enabled false and nothing is called.
  std::function<void(std::string_view)> handler;
  bool enabled = false;
  {
    std::lock_guard lock(icon->m);
    handler = icon->spec.on_menu;
    for (const auto& item : icon->spec.menu) {
      if (item.id == item_id) enabled = item.enabled;
    }
  }
  // Disabled items produce no events, as in a real menu.
  if (enabled && handler) handler(item_id);
}

void HeadlessTray::icon_event(std::string_view id, TrayIconEventKind kind) const {
  auto icon = find(id);
  if (!icon) return;
  std::function<void(TrayIconEventKind)> handler;
  {
    std::lock_guard lock(icon->m);
    handler = icon->spec.on_icon;
  }
  if (handler) handler(kind);
}

void HeadlessTray::fail_next_create(std::string text) {
  std::lock_guard lock(m_);
  fail_text_ = std::move(text);
}

void TrayRegistry::add(std::string id, std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(m_);
  icons_[std::move(id)] = std::move(icon);
}

std::shared_ptr<TrayIcon> TrayRegistry::get(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------

std::expected<void, std::string> create_tray(const shell::AppHandle& app, TrayProvider& provider,
                                             std::vector<std::uint8_t> icon_rgba) {
  TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.icon_rgba = std::move(icon_rgba);
  spec.tooltip = "Pacefold \u2014 Idle";
  spec.menu = tray_menu_items();
  spec.on_menu = [app](std::string_view item) { on_tray_menu_event(app, item); };
  spec.on_icon = [app](TrayIconEventKind kind) { on_tray_icon_event(app, kind); };
  auto icon = provider.create(std::move(spec));
  // Returning here leaves no registry or status item in app state, so a failed creation looks the
  // same to the polling task as no tray at all.
  if (!icon) return std::unexpected(icon.error());
  app.manage<TrayRegistry>();
  if (auto registry = app.try_state<TrayRegistry>()) registry->add(std::string(kTrayId), *icon);
  app.manage<TrayStatusItem>(TrayStatusItem{*icon});
  logger()->info("System tray created");
  return {};
}

void on_tray_menu_event(const shell::AppHandle& app, std::string_view item_id) {
  if (item_id == "quit") {
    logger()->info("Quit requested from tray");
    request_quit(app, 0);
  } else if (item_id == "show_window") {
    recreate_main_window(app);
  } else if (item_id == "open_viewer") {
    (void)open_viewer_window(app, std::nullopt);
  }
}

void spawn_tray_status_task(const shell::AppHandle& app,
                            std::chrono::steady_clock::duration period) {
  shell::co_spawn(app.runtime(), [app, period]() -> asio::awaitable<void> {
    std::string last_line;
    for (;;) {
      // Sleeping first puts the first update one period after the start, and lets the `continue`
      // statements below wait instead of spinning. A state that comes and goes between two polls
      // is not shown.
      co_await shell::sleep_for(app.runtime(), period);
      auto recorder = app.try_state<RecorderState>();
      if (!recorder) continue;
      RecorderStatus status;
      {
        // The status is copied inside this scope so that the read guard is gone before the icon
        // calls and the emit.
        auto guard = co_await recorder->status.read();
        status = *guard;
      }
      TrayTexts texts = tray_texts(status);
      // Only the status line decides; a tooltip-only change waits for the next line change.
      if (texts.status_line == last_line) continue;
      // last_line starts empty and no status line is empty, so the first status read goes out even
      // when it is Idle.
      last_line = texts.status_line;
      // Icons marshal their changes to their UI thread themselves (TrayIcon's contract).
      if (auto registry = app.try_state<TrayRegistry>()) {
        if (auto icon = registry->get(kTrayId)) (void)icon->set_tooltip(texts.tooltip);
      }
      if (auto item = app.try_state<TrayStatusItem>()) (void)item->set_text(texts.status_line);
      (void)app.emit(kRecorderStatusChangedEvent, to_json_value(status));
    }
  });
}

}  // namespace pacefold
