/*
 * Wraps an engine so that calls from pages not flagged as local are refused before they reach the
 * host. Attaching puts a GuardHost between the inner engine and the real host: calls down to the
 * engine pass through GuardedEngine, while callbacks up from it pass through GuardHost, which
 * filters page_invoke and forwards the rest. The wrapper shares ownership of the inner engine but
 * keeps only a raw pointer to the host, so the host has to outlive the attachment.
 */
#include "pacefold/lib/local_page_guard.hpp"

#include <shell/permissions.hpp>

namespace pacefold {

namespace {

class GuardHost final : public shell::EngineHost {
 public:
  explicit GuardHost(shell::EngineHost* inner) : inner_(inner) {}
  void page_invoke(std::string_view label, std::string_view command, shell::InvokeBody body,
                   bool local_page, shell::InvokeCallback reply) override {
    // A refused call is still answered, with the not-allowed text for that command, so the page is
    // not left waiting; the inner host never sees the call.
    if (!local_page) {
      reply(shell::reject_text(shell::not_allowed_text(command)));
      return;
    }
    inner_->page_invoke(label, command, std::move(body), local_page, std::move(reply));
  }
  void window_close_requested(std::string_view label) override {
    inner_->window_close_requested(label);
  }
  void window_event(std::string_view label, shell::WindowEventKind kind) override {
    inner_->window_event(label, kind);
  }

 private:
  shell::EngineHost* inner_;
};

class GuardedEngine final : public shell::Engine {
 public:
  explicit GuardedEngine(std::shared_ptr<shell::Engine> inner) : inner_(std::move(inner)) {}
  // The inner engine is shared and may outlive this wrapper. Detaching here keeps it from holding
  // a pointer to guard_, which is destroyed right after this body.
  ~GuardedEngine() override { inner_->attach(nullptr); }

  void attach(shell::EngineHost* host) override {
    if (host == nullptr) {
      // The inner engine lets go of the guard before the guard is freed; the other order would
      // leave it with a dangling host.
      inner_->attach(nullptr);
      guard_.reset();
      return;
    }
    guard_ = std::make_unique<GuardHost>(host);
    inner_->attach(guard_.get());
  }
  void run() override { inner_->run(); }
  void quit() override { inner_->quit(); }
  bool post(std::function<void()> fn) override { return inner_->post(std::move(fn)); }
  bool on_loop_thread() const override { return inner_->on_loop_thread(); }
  std::expected<void, std::string> create_window(const shell::WindowConfig& c) override {
    return inner_->create_window(c);
  }
  std::expected<void, std::string> destroy_window(std::string_view l) override {
    return inner_->destroy_window(l);
  }
  std::expected<void, std::string> show_window(std::string_view l) override {
    return inner_->show_window(l);
  }
  std::expected<void, std::string> hide_window(std::string_view l) override {
    return inner_->hide_window(l);
  }
  std::expected<void, std::string> unminimize_window(std::string_view l) override {
    return inner_->unminimize_window(l);
  }
  std::expected<void, std::string> focus_window(std::string_view l) override {
    return inner_->focus_window(l);
  }
  std::expected<bool, std::string> is_window_visible(std::string_view l) override {
    return inner_->is_window_visible(l);
  }
  void deliver_event(std::string_view l, std::string_view e, const std::string& p) override {
    inner_->deliver_event(l, e, p);
  }

 private:
  std::shared_ptr<shell::Engine> inner_;
  std::unique_ptr<GuardHost> guard_;
};

}  // namespace

std::shared_ptr<shell::Engine> guard_local_pages(std::shared_ptr<shell::Engine> engine) {
  return std::make_shared<GuardedEngine>(std::move(engine));
}

}  // namespace pacefold
