/*
 * Gets the vehicle table from the cloud, keeps a copy on disk and passes the text to the Le Mans
 * Ultimate adapter. A successful fetch refreshes the cache and is returned directly; a failed one
 * falls back to the cached text, and an error results when both fail. The coroutine on top counts
 * the entries and configures the adapter if there is one. Cache writes are serialized by one
 * process-wide mutex.
 */
#include "pacefold/uploader/vehicle_lookup.hpp"

#include <fmt/format.h>

#include <mutex>
#include <pacefold/preferences/preferences.hpp>
#include <pacefold/uploader/auth_state.hpp>
#include <pacefold/uploader/auth_token_file.hpp>
#include <pacefold/uploader/cloud_request.hpp>
#include <sim_bridge/provider/provider.hpp>
#include <support/file.hpp>
#include <support/json.hpp>
#include <support/text.hpp>

namespace pacefold {

namespace {

using support::json::Value;

// Far beyond any real table; a larger file is not ours.
constexpr std::size_t kVehicleLookupMaxCacheBytes = 64 * 1024 * 1024;

// Two lookups at once would otherwise share one temporary file name.
std::mutex& vehicle_lookup_cache_mutex() {
  static std::mutex m;
  return m;
}

// Best effort: failures are logged and not returned, since the caller already holds the text. Even
// when the folder cannot be made, the write is still tried.
void store_vehicle_lookup_cache(const std::filesystem::path& cache_file, const std::string& text) {
  if (auto made = support::file::create_private_folders(cache_file.parent_path()); !made) {
    uploader_log()->warn("Failed to create cache dir: {}", made.error().text);
  }
  std::lock_guard lock(vehicle_lookup_cache_mutex());
  // The same private write-and-rename as the token file: a crash never leaves half a table.
  if (auto written = write_token_file(cache_file, text); !written) {
    uploader_log()->warn("Failed to write vehicle lookup cache: {}", written.error());
  }
}

// An unreadable or oversized file and text that is not UTF-8 come back as errors. The text is not
// parsed as JSON here.
std::expected<std::string, std::string> read_vehicle_lookup_cache(
    const std::filesystem::path& cache_file) {
  auto text = support::file::read_regular_file(cache_file, kVehicleLookupMaxCacheBytes);
  if (!text) return std::unexpected(text.error().text);
  if (!support::text::is_valid_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

}  // namespace

// The cache lies in the same folder as the preferences file.
std::filesystem::path vehicle_lookup_cache_path() {
  return preferences_path().parent_path() / kVehicleLookupCacheName;
}

std::expected<std::string, std::string> fetch_vehicle_lookup(const HttpClient& client,
                                                             std::string_view api_base) {
  Value input = Value::object();
  input.set("sim", Value("lmu"));
  // A public table: no bearer, whether signed in or not.
  HttpRequest request;
  request.method = HttpRequest::Method::Get;
  request.url = trpc_query_url(api_base, "telemetry.getVehicleLookup", input);
  request.headers.emplace_back(kTrpcSourceHeader, kTrpcSource);

  auto reply = client.send(request);
  if (!reply) return std::unexpected("Network error: " + reply.error());
  if (!reply->success()) return std::unexpected("HTTP " + status_text(reply->status));
  auto parsed = reply_json(*reply);
  if (!parsed) return std::unexpected(parsed.error().text);

  // The table sits at result.data.json in the reply. A missing level leaves the next pointer null,
  // so one check at the end covers them all, a JSON null included.
  const Value* result = parsed->find("result");
  const Value* data = result != nullptr && result->is_object() ? result->find("data") : nullptr;
  const Value* json = data != nullptr && data->is_object() ? data->find("json") : nullptr;
  if (json == nullptr || json->is_null()) {
    return std::unexpected(std::string("API returned null data"));
  }
  // Parsed numbers are finite, so writing the value back cannot fail.
  return support::json::to_json(support::json::normalized(*json));
}

// Text that does not parse, or whose top level is not an object, counts as 0 entries rather than
// an error.
std::size_t vehicle_lookup_entry_count(std::string_view text) {
  auto parsed = support::json::parse(text);
  if (!parsed || !parsed->is_object()) return 0;
  return support::json::normalized(*parsed).size();
}

std::expected<std::string, std::string> vehicle_lookup_text(
    const HttpClient& client, std::string_view api_base, const std::filesystem::path& cache_file) {
  auto fetched = fetch_vehicle_lookup(client, api_base);
  if (fetched) {
    store_vehicle_lookup_cache(cache_file, *fetched);
    return std::move(*fetched);
  }
  // The fetch error is kept as well as logged, because the final message names both causes if the
  // cache fails too.
  uploader_log()->warn("Cloud vehicle lookup fetch failed: {}", fetched.error());
  auto cached = read_vehicle_lookup_cache(cache_file);
  if (!cached) {
    return std::unexpected(fmt::format("Cloud fetch failed ({}) and no local cache: {}",
                                       fetched.error(), cached.error()));
  }
  return std::move(*cached);
}

// The fetch and the file access run synchronously before the first co_await, so they block the
// thread that runs the coroutine. The client is held by reference and the bridge by pointer: both
// must outlive the coroutine.
asio::awaitable<std::expected<std::size_t, std::string>> load_vehicle_lookup(
    const HttpClient& client, std::string api_base, std::filesystem::path cache_file,
    const sim_bridge::SimBridgeState* bridge) {
  auto text = vehicle_lookup_text(client, api_base, cache_file);
  if (!text) co_return std::unexpected(std::move(text.error()));
  const std::size_t entries = vehicle_lookup_entry_count(*text);
  // Without a bridge, a provider or an adapter the table is still fetched and cached, and the
  // count is returned; just the configure step is skipped.
  if (bridge != nullptr && bridge->provider) {
    auto provider = co_await bridge->provider.read();
    auto adapter = co_await provider->lock_adapter_for(sim_bridge::Simulator::LeMansUltimate);
    if (adapter) {
      adapter->guard->configure("vehicle_lookup", *text);
      uploader_log()->info("Loaded LMU vehicle lookup with {} entries", entries);
    }
  }
  co_return entries;
}

asio::awaitable<std::expected<std::size_t, std::string>> load_vehicle_lookup(
    const shell::AppHandle& app) {
  auto auth = app.try_state<AuthState>();
  const std::string api_base = auth ? auth->api_base() : std::string(kDefaultApiBase);
  const HttpClient client(auth ? auth->settings().requests : HttpOptions{});
  auto bridge = app.try_state<sim_bridge::SimBridgeState>();
  // Awaited here rather than returned as it is, so that the client, auth and bridge locals stay
  // alive in this frame until the inner coroutine has finished.
  co_return co_await load_vehicle_lookup(client, api_base, vehicle_lookup_cache_path(),
                                         bridge.get());
}

}  // namespace pacefold
