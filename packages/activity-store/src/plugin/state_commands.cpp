// The six commands over the plug-in's own state: initialisation, the detector role by hand, and
// the database path.
#include <string>

#include "activity_store/db/location.hpp"
#include "command_support.hpp"
#include "commands.hpp"

namespace activity_store::plugin_detail {
namespace {

// Runs an election operation under the coordinator slot's read lock; null when the slot is empty.
template <class F>
InvokeResult with_coordinator(shell::Invoke& call, F&& op, InvokeResult when_empty) {
  auto state = plugin_state(call);
  if (!state) return reject(std::move(state.error()));
  return (*state)->coordinator_slot->with_read([&](Coordinator* coordinator) -> InvokeResult {
    if (coordinator == nullptr) return when_empty;
    return op(*coordinator);
  });
}

}  // namespace

void add_state_commands(shell::CommandTable& table) {
  table.async("activity_is_initialized", [](shell::Invoke& call) -> InvokeResult {
    auto state = plugin_state(call);
    if (!state) return reject(std::move(state.error()));
    return Json((*state)->store->filled());
  });
  table.async("activity_is_detector", [](shell::Invoke& call) -> InvokeResult {
    return with_coordinator(
        call, [](Coordinator& c) -> InvokeResult { return Json(c.is_detector()); }, Json(false));
  });
  table.async("activity_try_become_detector", [](shell::Invoke& call) -> InvokeResult {
    return with_coordinator(
        call, [](Coordinator& c) { return answer(c.try_become_detector()); },
        reject(std::string(kCoordinatorNotInitialized)));
  });
  table.async("activity_release_detector", [](shell::Invoke& call) -> InvokeResult {
    return with_coordinator(
        call, [](Coordinator& c) { return answer(c.release_detector()); }, Json());
  });
  table.async("activity_heartbeat", [](shell::Invoke& call) -> InvokeResult {
    return with_coordinator(
        call, [](Coordinator& c) { return answer(c.detector_heartbeat()); }, Json());
  });
  table.sync("activity_get_db_path", [](shell::Invoke&) -> InvokeResult {
    auto path = activity_db_path();
    if (!path) return reject(path.error());
    // A path that is not valid UTF-8 is shown with replacement characters.
    return Json(platform::utf8_lossy(path->string()));
  });
}

}  // namespace activity_store::plugin_detail
