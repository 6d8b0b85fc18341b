// Lap entries and "telemetry.addLapsBatch": a stored lap in the form the cloud session takes it.
#pragma once

#include <activity_store/store/lap_time.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <support/json.hpp>

#include "pacefold/uploader/cloud_request.hpp"
#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

struct LapUploadEntry {
  std::int32_t lap_number = 0;
  std::optional<double> lap_time;
  std::optional<double> sector1;
  std::optional<double> sector2;
  std::optional<double> sector3;
  std::optional<bool> is_valid;
  std::optional<bool> is_pit_lap;
  std::optional<std::int32_t> position;
  std::optional<double> fuel_used;
  std::optional<std::string> tire_compound;
  std::optional<support::json::Value> metadata;
  std::optional<std::string> blob_url;
  std::optional<std::int64_t> blob_size;
  std::optional<std::int32_t> sample_count;
  std::optional<support::json::Value> extended_summary;
};

LapUploadEntry build_lap_upload_entry(const activity_store::LapTime& lap,
                                      std::optional<std::string> blob_url,
                                      std::optional<std::int64_t> blob_size,
                                      std::optional<std::int32_t> sample_count,
                                      std::optional<support::json::Value> extended_summary);

// The entry's object: absent and non-finite members left out, keys in byte order.
support::json::Value lap_entry_json(const LapUploadEntry& entry);

// POSTs {"laps": [...], "sessionId": <trimmed 16-byte id>}; success is any 2xx status.
CloudResult<void> add_laps_batch(const HttpClient& client, std::string_view api_base,
                                 std::string_view token, std::string_view cloud_session_id,
                                 std::span<const LapUploadEntry> laps);

}  // namespace pacefold
