// The "activity-store" plug-in's managed state: the store slot (the Database handle), the
// coordinator slot (the detector election) and the application kind. Every user of the store in
// the process (the plug-in's commands, the recorder, cloud sync, the local API, the import) finds
// it through the shell's state lookup and takes the handle with get_store.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "activity_store/coordinator/coordinator.hpp"
#include "activity_store/db/database.hpp"
#include "activity_store/store/enums.hpp"

namespace activity_store {

inline constexpr std::string_view kStoreNotInitialized = "Activity store not initialized";
inline constexpr std::string_view kCoordinatorNotInitialized = "Coordinator not initialized";

// A slot filled at most once, by the set-up, before the state is registered; it is never emptied
// or replaced. Readers therefore never wait for a writer, so a plain shared lock serves tasks on
// the runtime as well as other threads.
template <class T>
class SetOnceSlot {
 public:
  // False (and `value` dropped) when the slot is already filled.
  bool fill(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    if (value_ || !value) return false;
    value_ = std::move(value);
    return true;
  }
  bool filled() const {
    std::shared_lock lock(mutex_);
    return value_ != nullptr;
  }
  // The value, or null while empty.
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Runs fn(T*) (null when empty) under the read lock.
  template <class F>
  decltype(auto) with_read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(value_.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<T> value_;
};

using StoreSlot = SetOnceSlot<Database>;
using CoordinatorSlot = SetOnceSlot<Coordinator>;

struct ActivityStorePlugin {
  std::shared_ptr<StoreSlot> store = std::make_shared<StoreSlot>();
  std::shared_ptr<CoordinatorSlot> coordinator_slot = std::make_shared<CoordinatorSlot>();
  AppKind app_kind = AppKind::Hangar;
};

// A copy of the Database handle (sharing the one connection and the telemetry slot), or
// "Activity store not initialized" when set-up could not open the store. The slot's lock is not
// held once this returns.
std::expected<Database, std::string> get_store(const ActivityStorePlugin& state);

// "Lumen", "Tutor", "Hangar": the kind as the log lines name it.
std::string_view display_name(AppKind kind);

}  // namespace activity_store
