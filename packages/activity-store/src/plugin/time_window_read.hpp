// The session-time window read: every sample file of a session, filtered and merged in time
// order, answered as JSON text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "activity_store/store/store_error.hpp"

namespace activity_store::plugin_detail {

// Lap, incomplete-lap and recovered-lap files hold samples; extended.bin, standings.bin and the
// journals hold other records and are never read as samples.
bool is_sample_file(const std::filesystem::path& path);

// The samples of `session_folder`'s sample files with start <= sessionTime <= end (widened to
// 64 bits; a non-number never matches), as one JSON array ordered by time; equal times keep
// listing order, then file order. A missing folder answers "[]"; a file that cannot be read is
// skipped; a failing listing is an IO error.
std::expected<std::string, StoreError> read_time_window_json(
    const std::filesystem::path& session_folder, double start, double end);

}  // namespace activity_store::plugin_detail
