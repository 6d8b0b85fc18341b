// Shared pieces of the Le Mans Ultimate tests: snapshots from the kit's game-side image, and a
// runtime thread to await the adapter's coroutines on.
#pragma once

#include <cstring>
#include <memory>

#include "sim_bridge/adapters/lmu/lmu_layout.hpp"
#include "sim_bridge/adapters/lmu/lmu_shared_memory.hpp"
#include "test_kit/lmu/lmu_image.hpp"
#include "test_kit/runtime.hpp"

namespace lmu_test {

inline sim_bridge::lmu::LmuSnapshot snapshot_of(const test_kit::lmu::LmuImage& image) {
  auto data = std::make_shared<sim_bridge::lmu::LmuData>();
  std::memcpy(static_cast<void*>(data.get()), image.bytes().data(), sizeof(*data));
  return data;
}

// An image with `cars` scoring and telemetry slots (ids 100, 101, ...), slot `player` flagged.
inline test_kit::lmu::LmuImage image_with_cars(int cars, int player = 0) {
  using namespace test_kit::lmu;
  LmuImage img;
  img.put<std::int32_t>(info::vehicles, cars);
  img.put<std::uint8_t>(kTelemetryCount, static_cast<std::uint8_t>(cars));
  for (int c = 0; c < cars; ++c) {
    img.put<std::int32_t>(LmuImage::scoring(c) + sc::id, 100 + c);
    img.put<std::uint8_t>(LmuImage::scoring(c) + sc::count_lap, 1);
    img.put<std::uint8_t>(LmuImage::scoring(c) + sc::place, static_cast<std::uint8_t>(c + 1));
    img.put<std::int32_t>(LmuImage::telemetry(c) + tl::id, 100 + c);
  }
  if (player >= 0 && player < cars) {
    img.put<std::uint8_t>(LmuImage::scoring(player) + sc::is_player, 1);
  }
  return img;
}

// The asynchronous runtime the bridge would run the adapter on.
using Runtime = test_kit::Runtime;

}  // namespace lmu_test
