// The capture tool's lap file: the telemetry container with flags 1 (compressed, no digest
// trailer), reserved byte 0, writer version 0.0.0.0 and sample rate 60.
#pragma once

#include <expected>
#include <filesystem>
#include <span>

#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_sample.hpp"

namespace pacefold::pitgrab {

// Creates (or truncates) the file first, then encodes, compresses and writes it in one pass.
std::expected<void, activity_store::StoreError> encode_unsigned_telemetry_file(
    const std::filesystem::path& path, std::span<const activity_store::TelemetrySample> samples);

}  // namespace pacefold::pitgrab
