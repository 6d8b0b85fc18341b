// A lap's telemetry as the cloud takes it: the packed "DMTM" version 1 blob (16-byte header, one
// 50-byte little-endian record per sample, not compressed) and its multipart upload.
#pragma once

#include <activity_store/store/telemetry_sample.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pacefold/uploader/cloud_request.hpp"
#include "pacefold/uploader/http_client.hpp"

namespace pacefold {

inline constexpr std::size_t kBlobHeaderSize = 16;
inline constexpr std::size_t kBlobRecordSize = 50;

// 16 + 50·n bytes in one allocation.
std::string pack_telemetry_blob(std::span<const activity_store::TelemetrySample> samples);

// "lap_005.bin": at least three digits.
std::string lap_blob_file_name(std::int32_t lap_number);

// POSTs the blob to <api_base>/api/upload/telemetry and returns the reply's "url".
CloudResult<std::string> upload_lap_telemetry(std::string blob, const HttpClient& client,
                                              std::string_view api_base, std::string_view token,
                                              std::string_view cloud_session_id,
                                              std::int32_t lap_number);

}  // namespace pacefold
