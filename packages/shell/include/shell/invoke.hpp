// One command call as a handler sees it, and the once-only answer to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/permissions.hpp"
#include "shell/types.hpp"

namespace shell {

// Answers one call exactly once; later answers are ignored. Move-only. A responder destroyed
// without an answer rejects the call with "command <name> returned no answer", so a page never
// waits forever. Safe to use from any thread.
class Responder {
 public:
  Responder() = default;
  Responder(std::string command, InvokeCallback reply);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value);
  void reject(Json error);
  void reject_text(std::string text);
  // A successful answer already written as JSON text. The text must be exactly one complete
  // JSON value as support::json::Writer writes it: a TextReply passes it on unchecked, any other
  // reply gets it parsed (malformed text rejects the call).
  void resolve_json_text(std::string json);
  void respond(InvokeResult result);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  AppHandle app;
  // Label of the calling window.
  std::string window{};
  // The name within its table: for "plugin:sim-bridge|get_telemetry" it is "get_telemetry".
  std::string command{};
  InvokeBody body{};
  Responder responder{};
  // The scope the grant gave this call (plug-in commands only), e.g. the URLs it may fetch.
  CommandScope scope{};

  // Reads this call's arguments; the reader refers to this call, which must outlive it.
  Args args() const { return Args(command, body); }
};

// A plug-in's or the application's command table. Returns false when the name is not one of
// its commands: the invocation is then left untouched for the shell. Returning true hands the
// answer to the handler (it may answer later, from any thread, through invoke.responder; take it
// with std::move). An exception thrown by a handler becomes a rejection of the call.
using InvokeHandler = std::function<bool(Invoke&)>;

// The shell's answer to a command no table handles.
std::string unknown_command_text(std::string_view command);

// The rejection text of a command body that threw.
std::string command_failed_text(std::string_view command, std::string_view what);

}  // namespace shell
