// The eight route handlers of the local viewer API. Each gets its path parameters already taken
// (percent-decoded) and the raw query where it reads one, and answers a complete reply.
#pragma once

#include <activity_store/store/store_error.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pacefold/local_server/api_response.hpp"
#include "pacefold/local_server/api_state.hpp"

namespace pacefold::local_api {

ApiResponse api_list_sessions(const ApiState& state, std::string_view raw_query);
ApiResponse api_get_session(const ApiState& state, std::string_view id);
ApiResponse api_get_laps(const ApiState& state, std::string_view id);
ApiResponse api_get_lap_telemetry(const ApiState& state, std::string_view id, std::int32_t lap);
ApiResponse api_get_extended(const ApiState& state, std::string_view id,
                             std::string_view raw_query);
ApiResponse api_get_extended_summary(const ApiState& state, std::string_view id);
ApiResponse api_get_standings(const ApiState& state, std::string_view id);
ApiResponse api_get_insights(const ApiState& state, std::string_view id);

// The lap telemetry reply's text.
std::string lap_telemetry_json(std::string_view id, std::int32_t lap,
                               const std::vector<activity_store::TelemetrySample>& samples);
// The same text as a streamed reply, written a piece at a time.
ApiResponse lap_telemetry_reply(std::string id, std::int32_t lap,
                                std::vector<activity_store::TelemetrySample> samples);
// The reply's text of float(stored) / 100 for a stored hundredths value (|stored| <= 65535): the
// shortest text that reads back to that float, as the JSON writer gives it.
void append_hundredths(std::string& out, std::int32_t stored);
// The most samples a lap reply carries: an hour at the recorder's 60 Hz. A lap file that
// decodes to more (a crafted file inflating within the store's bound) is refused with 500.
inline constexpr std::size_t kMaxLapReplySamples = 3600 * 60;

// One plain folder name: not empty, not "." or "..", no "/", "\", ":" or NUL.
bool is_plain_folder_name(std::string_view id);

// The first steps of the routes that read a session's files: a plain id (else 404), the store
// (else 503) and its telemetry folder (else 500).
std::expected<std::filesystem::path, ApiResponse> session_files_root(const ApiState& state,
                                                                     std::string_view id);

// A reply names files relative to the telemetry folder: the user's home stays out of it.
std::string without_folder(std::string text, const std::filesystem::path& root);
// The 500 reply of a failed file read, its paths relative to `root`.
ApiResponse file_error_response(const std::filesystem::path& root,
                                const activity_store::StoreError& error);

// A 400 reply with a plain-text reason.
ApiResponse bad_request(std::string reason);

}  // namespace pacefold::local_api
