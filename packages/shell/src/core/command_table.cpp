/*
 * Maps command names to bodies and turns that map into the handler that answers invocations.
 * sync(), async() and task() register a body with its mode; handler() looks the command up, runs
 * Sync bodies on the calling thread and spawns the others on the runtime. Sync and Async bodies
 * return a result that is sent for them, while a Task body answers through the responder. The
 * handler shares the map, so it keeps working after the table is gone.
 */
#include <exception>
#include <map>

#include "shell/commands.hpp"
#include "shell/runtime.hpp"

namespace shell {

namespace {

enum class Mode { Sync, Async, Task };

// Only the body that `mode` selects is filled in.
struct Entry {
  Mode mode;
  CommandTable::SyncBody sync;
  CommandTable::TaskBody task;
};

std::string what_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void run_sync(const CommandTable::SyncBody& body, Invoke& invoke) {
  InvokeResult result;
  try {
    result = body(invoke);
  } catch (...) {
    // A throw becomes a rejection, so the caller still gets an answer.
    result = reject_text(command_failed_text(invoke.command, what_of(std::current_exception())));
  }
  invoke.responder.respond(std::move(result));
}

void run_task(const CommandTable::TaskBody& body, Invoke& invoke) {
  try {
    body(invoke);
  } catch (...) {
    // A body may answer first and throw later; rejecting then would be a second answer.
    if (!invoke.responder.answered()) {
      invoke.responder.reject_text(
          command_failed_text(invoke.command, what_of(std::current_exception())));
    }
  }
}

}  // namespace

struct CommandTable::Entries {
  std::map<std::string, Entry, std::less<>> by_name;
};

CommandTable::CommandTable() : entries_(std::make_shared<Entries>()) {}
CommandTable::~CommandTable() = default;
CommandTable::CommandTable(CommandTable&&) noexcept = default;
CommandTable& CommandTable::operator=(CommandTable&&) noexcept = default;

CommandTable& CommandTable::sync(std::string name, SyncBody body) {
  // Registering a name again replaces its entry, mode included.
  entries_->by_name[std::move(name)] = Entry{Mode::Sync, std::move(body), {}};
  return *this;
}

CommandTable& CommandTable::async(std::string name, SyncBody body) {
  entries_->by_name[std::move(name)] = Entry{Mode::Async, std::move(body), {}};
  return *this;
}

CommandTable& CommandTable::task(std::string name, TaskBody body) {
  entries_->by_name[std::move(name)] = Entry{Mode::Task, {}, std::move(body)};
  return *this;
}

bool CommandTable::contains(std::string_view name) const {
  return entries_->by_name.contains(name);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_->by_name) out.push_back(name);
  return out;
}

InvokeHandler CommandTable::handler() const {
  return [entries = entries_](Invoke& invoke) {
    auto found = entries->by_name.find(invoke.command);
    // Returns before `invoke` is moved from, so the caller can still use it.
    if (found == entries->by_name.end()) return false;
    const Entry& entry = found->second;
    if (entry.mode == Mode::Sync) {
      run_sync(entry.sync, invoke);
      return true;
    }
    // The call moves into the task; the table answers once the body is done.
    auto call = std::make_shared<Invoke>(std::move(invoke));
    // Capturing `entries` keeps the map alive, and with it the `entry` reference.
    bool started = call->app.runtime().spawn([call, entries, &entry] {
      if (entry.mode == Mode::Async) {
        run_sync(entry.sync, *call);
      } else {
        run_task(entry.task, *call);
      }
    });
    if (!started) call->responder.reject_text("the application is shutting down");
    return true;
  };
}

}  // namespace shell
