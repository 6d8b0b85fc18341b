// The cloud's Le Mans Ultimate vehicle table (vehicle file name -> readable name): fetched without
// the token, kept on disk for when the cloud cannot be reached, and handed to the Le Mans Ultimate
// adapter as its "vehicle_lookup" configuration.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <pacefold/uploader/http_client.hpp>
#include <shell/app.hpp>
#include <string>
#include <string_view>

namespace sim_bridge {
struct SimBridgeState;
}

namespace pacefold {

inline constexpr std::string_view kVehicleLookupCacheName = "lmu-vehicle-lookup.json";

// <application folder>/lmu-vehicle-lookup.json, beside preferences.json.
std::filesystem::path vehicle_lookup_cache_path();

// The table as compact JSON (objects with their members in key order), or the fetch's error:
// "Network error: …", "HTTP <code> <reason>", "JSON parse error: …", "API returned null data".
std::expected<std::string, std::string> fetch_vehicle_lookup(const HttpClient& client,
                                                             std::string_view api_base);

// The number of top-level members when `text` is a JSON object; 0 for anything else.
std::size_t vehicle_lookup_entry_count(std::string_view text);

// The fetched table (written to `cache_file` on the way), else the cached one; when neither:
// "Cloud fetch failed (<fetch error>) and no local cache: <file error>".
std::expected<std::string, std::string> vehicle_lookup_text(
    const HttpClient& client, std::string_view api_base, const std::filesystem::path& cache_file);

// The whole command: the table as above, handed to the first Le Mans Ultimate adapter of
// `bridge` (null or empty: none); the entry count.
asio::awaitable<std::expected<std::size_t, std::string>> load_vehicle_lookup(
    const HttpClient& client, std::string api_base, std::filesystem::path cache_file,
    const sim_bridge::SimBridgeState* bridge);
// With the application's API base, cloud client settings and bridge.
asio::awaitable<std::expected<std::size_t, std::string>> load_vehicle_lookup(
    const shell::AppHandle& app);

}  // namespace pacefold
