// A named command table that becomes an InvokeHandler: exact, case-sensitive names; each body
// runs at once on the calling thread (sync) or as a task on the runtime (async).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/invoke.hpp"

namespace shell {

class CommandTable {
 public:
  // Runs on the calling thread and answers with its result before the handler returns.
  using SyncBody = std::function<InvokeResult(Invoke&)>;
  // Receives the call on a runtime thread and answers through its responder, now or later
  // (to answer later, move invoke.responder away). A body that throws before answering rejects.
  using TaskBody = std::function<void(Invoke&)>;

  CommandTable();
  ~CommandTable();
  CommandTable(CommandTable&&) noexcept;
  CommandTable& operator=(CommandTable&&) noexcept;

  CommandTable& sync(std::string name, SyncBody body);
  // A blocking body run on the runtime; its result answers the call.
  CommandTable& async(std::string name, SyncBody body);
  CommandTable& task(std::string name, TaskBody body);

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // The handler; it shares the table, which must be complete before the first call.
  InvokeHandler handler() const;

 private:
  struct Entries;
  std::shared_ptr<Entries> entries_;
};

}  // namespace shell
