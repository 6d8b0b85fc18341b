// A store over an existing data folder (activities.db and its telemetry folder) opened for
// reading alone: serving it can never close, migrate or change what a recorder keeps there.
#pragma once

#include <activity_store/db/database.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace pacefold {

// folder/"activities.db" read-only, telemetry under folder/"telemetry". Error: "Cannot open
// <path>: " and SQLite's message.
std::expected<std::shared_ptr<activity_store::Database>, std::string> open_read_only_store(
    const std::filesystem::path& folder);

}  // namespace pacefold
