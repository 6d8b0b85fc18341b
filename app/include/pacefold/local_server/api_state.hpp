// What the route handlers share: a way to reach the activity store, which stays absent until the
// "activity-store" plug-in has opened it.
#pragma once

#include <activity_store/db/database.hpp>
#include <activity_store/plugin/state.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "pacefold/local_server/api_error.hpp"

namespace pacefold {

// The store handle, or null while the store is not initialised. Called once per request.
using StoreLookup = std::function<std::shared_ptr<activity_store::Database>()>;

struct ApiState {
  StoreLookup store;
};

// Reads the plug-in's store slot (filled once by its set-up).
ApiState api_state_from_slot(std::shared_ptr<activity_store::StoreSlot> slot);

// A copy of the database handle, sharing the connection and the telemetry slot; held for one
// request.
struct StoreHandles {
  activity_store::Database db;
};

// StoreNotReady while the store is absent. No lock stays held once this returns.
std::expected<StoreHandles, ApiError> lock_store(const ApiState& state);

// The telemetry folder of the store (the slot's configured root, else telemetry_root(), which
// creates it when missing).
std::expected<std::filesystem::path, activity_store::StoreError> telemetry_folder(
    const StoreHandles& handles);

}  // namespace pacefold
