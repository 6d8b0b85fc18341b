// The JSON text of sample lists as the front-end receives them: the same bytes as
// samples_to_json, written straight into one buffer (a time-window answer can hold hundreds of
// thousands of samples, so no value tree and no per-sample allocation).
#pragma once

#include <span>
#include <string>

#include "activity_store/store/telemetry_sample.hpp"

namespace activity_store::plugin_detail {

// Bytes one sample's text can take: the keys plus every field at its longest. Reserving this
// much a sample never reallocates (pages never written cost nothing).
inline constexpr std::size_t kMaxSampleJson = 400;

// Appends one sample's object (no separator).
void append_sample_json(std::string& out, const TelemetrySample& sample);

// The whole list as one array; "[]" when empty.
std::string samples_json(std::span<const TelemetrySample> samples);

}  // namespace activity_store::plugin_detail
