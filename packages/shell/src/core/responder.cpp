/*
 * Carries the one answer of a command call from its handler to the waiting callback. Values,
 * errors, raw JSON text and the rejection sent on destruction all end in the shared state, where
 * an atomic flag lets the first answer through and drops later ones. Exceptions thrown by the
 * callback are logged with the command name and go no further.
 */
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <support/log.hpp>

#include "shell/invoke.hpp"

namespace shell {

struct Responder::State {
  std::string command;
  InvokeCallback reply;
  std::atomic<bool> answered{false};

  void deliver(InvokeResult result) {
    // Test and set are one operation, so of two threads answering at once exactly one sees false
    // and goes on.
    if (answered.exchange(true, std::memory_order_acq_rel)) return;
    if (!reply) return;
    try {
      reply(std::move(result));
    } catch (const std::exception& e) {
      support::log::get("shell::invoke")->error("reply to {} failed: {}", command, e.what());
    } catch (...) {
      support::log::get("shell::invoke")->error("reply to {} failed", command);
    }
  }

  void deliver_text(std::string json) {
    // When the stored callable is itself a TextReply, the JSON text is handed over unparsed; other
    // callbacks need the parsed value below.
    if (const TextReply* direct = reply.target<TextReply>(); direct != nullptr && direct->text) {
      if (answered.exchange(true, std::memory_order_acq_rel)) return;
      try {
        direct->text(std::move(json));
      } catch (const std::exception& e) {
        support::log::get("shell::invoke")->error("reply to {} failed: {}", command, e.what());
      } catch (...) {
        support::log::get("shell::invoke")->error("reply to {} failed", command);
      }
      return;
    }
    // This only saves parsing for a call already answered. The flag is not claimed here, because
    // deliver() claims it.
    if (answered.load(std::memory_order_acquire)) return;
    auto parsed = support::json::parse(json);
    if (!parsed) {
      deliver(shell::reject_text(
          fmt::format("command {} answered malformed JSON: {}", command, parsed.error().text())));
      return;
    }
    deliver(InvokeResult(std::move(*parsed)));
  }
};

Responder::Responder(std::string command, InvokeCallback reply)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->reply = std::move(reply);
}

Responder::Responder(Responder&& other) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Replacing the state would lose the call it holds, so that call is rejected first.
    if (state_ && !state_->answered.load()) {
      state_->deliver(
          shell::reject_text(fmt::format("command {} returned no answer", state_->command)));
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  // A call must never wait forever: a responder dropped unanswered (a task destroyed at
  // shutdown, a handler that forgot) rejects.
  if (state_ && !state_->answered.load()) {
    state_->deliver(
        shell::reject_text(fmt::format("command {} returned no answer", state_->command)));
  }
}

void Responder::resolve(Json value) { respond(InvokeResult(std::move(value))); }

void Responder::reject(Json error) { respond(std::unexpected(std::move(error))); }

void Responder::reject_text(std::string text) { respond(shell::reject_text(std::move(text))); }

void Responder::respond(InvokeResult result) {
  if (state_) state_->deliver(std::move(result));
}

void Responder::resolve_json_text(std::string json) {
  if (state_) state_->deliver_text(std::move(json));
}

// A moved-from responder has no state and counts as answered.
bool Responder::answered() const { return !state_ || state_->answered.load(); }

std::string unknown_command_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string command_failed_text(std::string_view command, std::string_view what) {
  return fmt::format("command {} failed: {}", command, what);
}

}  // namespace shell
