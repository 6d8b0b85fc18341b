// The backend without a display: windows are labels with a visibility flag, events delivered
// to them are recorded, and the run loop is a queue on the thread that calls App::run. Used by
// tests and headless programs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/engine.hpp"

namespace shell {

struct DeliveredEvent {
  std::string window{};
  std::string event{};
  std::string payload_json{};
};

class HeadlessEngine final : public Engine {
 public:
  HeadlessEngine();
  ~HeadlessEngine() override;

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

  // For tests: the most recent deliveries, oldest first; at most kDeliveredKept of them and
  // about kDeliveredBytesKept bytes of names and payloads (the newest is always kept).
  static constexpr std::size_t kDeliveredKept = 4096;
  static constexpr std::size_t kDeliveredBytesKept = 4 * 1024 * 1024;
  std::vector<DeliveredEvent> delivered() const;
  std::vector<DeliveredEvent> delivered_to(std::string_view label) const;
  void clear_delivered();
  std::vector<std::string> open_windows() const;
  // As the user pressing a window's close button (the core decides what happens).
  void user_close(std::string_view label);
  // As a page calling a command.
  void page_call(std::string_view label, std::string_view command, InvokeBody body,
                 InvokeCallback reply, bool local_page = true);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Invokes `command` as window `label` and waits for the answer; after `timeout` the result is
// the rejection "timed out waiting for <command>".
InvokeResult invoke_and_wait(const AppHandle& app, std::string_view label, std::string_view command,
                             InvokeBody body = no_args(),
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace shell
