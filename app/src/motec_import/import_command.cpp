/*
 * Brings a MoTeC log into the activity store and answers with a JSON summary. The handler takes
 * the paths from the call's arguments and passes them to import_motec, which reads, parses and
 * converts the log, tries to work out the track layout from an Assetto Corsa install, and only
 * then writes. One generated session id ties the stored data to the clean-up after a failed write.
 * Trouble with the .ldx file or the track lookup doesn't stop an import; trouble with the .ld file
 * or the store does.
 */
#include <activity_store/plugin/state.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <pacefold/lib/services.hpp>
#include <pacefold/preferences/preferences.hpp>
#include <random>
#include <sim_bridge/adapters/assetto_corsa/ac_ai_spline.hpp>
#include <support/json.hpp>
#include <support/log.hpp>
#include <support/text.hpp>

#include "pacefold/motec_import/motec_import.hpp"

namespace pacefold::motec {

namespace {

auto import_log() { return support::log::get("pacefold_lib::motec_import"); }

// Larger than any logger writes; keeps a hostile path (a huge sparse file) from filling memory.
constexpr std::uint64_t kImportMaxLdBytes = 1ull << 30;

// Pads a random 32-bit number to eight hex digits, so 0x1a2b gives "motec_00001a2b". The buffer
// needs nine bytes, digits plus terminator.
std::string import_session_id() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> dist;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", dist(rd));
  return "motec_" + std::string(buf);
}

// A directory set in the context wins, and one set but empty means "no install" and ends the
// search. Only an unset one falls through to the preferences and then to detection.
std::optional<std::filesystem::path> import_ac_dir(const ImportContext& context) {
  if (context.ac_dir) return context.ac_dir->empty() ? std::nullopt : context.ac_dir;
  const Preferences p = load_preferences();
  if (p.acInstallDir && !p.acInstallDir->empty()) return std::filesystem::path(*p.acInstallDir);
  return find_ac_install_dir();
}

std::string import_debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + support::text::debug_quoted(*v) + ")" : std::string("None");
}

// Stores the rows and lap files; the caller removes the session on failure.
std::expected<void, std::string> store_import(const activity_store::Database& db,
                                              const MotecConversion& conv,
                                              const ImportContext& context) {
  // Stops at the first failure and leaves earlier writes in place, so the caller's clean-up has to
  // cover a session with only some of its laps.
  if (auto r = db.upsert_session(conv.session); !r)
    return std::unexpected("Failed to save session: " + r.error().text());
  for (const auto& lap : conv.laps)
    if (auto r = db.upsert_lap(lap); !r)
      return std::unexpected("Failed to save lap " + std::to_string(lap.lapNumber) + ": " +
                             r.error().text());
  auto& slot = db.telemetry();
  for (const auto& [lap, samples] : conv.lapSamples) {
    auto fail = [lap](const activity_store::StoreError& e) {
      return std::unexpected("Failed to write telemetry for lap " + std::to_string(lap) + ": " +
                             e.text());
    };
    // Hook for forcing a failure: returning false for a lap ends the import as if its file write
    // had failed. It runs before the lock is taken.
    if (context.before_lap_file && !context.before_lap_file(lap))
      return fail(activity_store::StoreError::io("injected failure"));
    // Locked anew for each lap and held until that lap's file is written, so other users of the
    // slot can get in between laps.
    auto guard = slot.manager().lock();
    if (!guard) return fail(activity_store::StoreError::poisoned(guard.error()));
    // The slot may still be empty, in which case the manager is built here under the lock. It
    // stays in the slot for later users, with the root and clock from the slot's options.
    if (!**guard) {
      const auto& options = slot.options();
      auto root = options.root ? options.root() : activity_store::telemetry_root();
      if (!root) return fail(root.error());
      auto m = std::make_unique<activity_store::TelemetryManager>();
      m->root = std::move(*root);
      m->clock = options.clock;
      **guard = std::move(m);
    }
    if (auto r = activity_store::write_imported_lap(db, (**guard)->root, conv.session.id, lap,
                                                    samples, conv.sampleRate);
        !r)
      return fail(r.error());
  }
  return {};
}

}  // namespace

// Nothing is written until the log is parsed and converted, so the early returns need no clean-up.
std::expected<shell::Json, std::string> import_motec(const std::filesystem::path& ld_path,
                                                     const std::optional<std::string>& ldx_path,
                                                     const ImportContext& context) {
  std::error_code ec;
  const auto ld_status = std::filesystem::status(ld_path, ec);
  if (ec || ld_status.type() == std::filesystem::file_type::not_found)
    return std::unexpected(std::string("Selected .ld file does not exist"));
  auto bytes = read_motec_file(ld_path, kImportMaxLdBytes);
  if (!bytes) return std::unexpected("Failed to parse .ld file: " + bytes.error());
  // Only the channels the samples are built from are decoded.
  auto ld = parse_ld_file(*bytes, motec_channel_is_mapped);
  if (!ld) return std::unexpected("Failed to parse .ld file: " + ld.error());
  // The parsed channels hold decoded copies, so the raw file, up to 1 GiB, can be released before
  // the conversion allocates its own data.
  bytes->clear();
  bytes->shrink_to_fit();
  import_log()->info("Parsed MoTeC .ld: driver={}, car={}, track={}, channels={}", ld->driver,
                     ld->vehicle, ld->venue, ld->channels.size());

  // An .ldx that is missing or can't be parsed leaves this empty and the import goes on. A path
  // given by the caller also rules out the companion search, even if that file doesn't exist.
  std::optional<LdxSummary> ldx;
  if (ldx_path) {
    if (std::filesystem::exists(*ldx_path, ec))
      if (auto r = parse_ldx(*ldx_path)) ldx = std::move(*r);
  } else {
    // The companion sits beside the log under the same stem: "run.ld" looks for "run.ldx".
    auto companion = ld_path;
    companion.replace_extension("ldx");
    if (std::filesystem::exists(companion, ec)) {
      import_log()->info("Auto-detected .ldx companion: {}", companion.string());
      if (auto r = parse_ldx(companion)) ldx = std::move(*r);
    }
  }

  const std::string session_id = import_session_id();
  // The converter must put this same id into conv->session.id: lap files are written under that
  // field, while the clean-up deletes by session_id.
  auto conv = convert_motec_channels(*ld, ldx ? &*ldx : nullptr, session_id);
  if (!conv) return std::unexpected(conv.error());

  const auto ac_dir = import_ac_dir(context);
  const std::string track = conv->session.trackInternalId.value_or(conv->session.trackName);
  if (ac_dir) {
    // Has to run before store_import, because the match changes fields of the session row. An
    // empty config stands for the base layout and leaves trackConfig as converted, while name and
    // length are still taken over.
    if (auto match = detect_ac_track_config(*ac_dir, track, conv->lapSamples)) {
      if (!match->config.empty()) conv->session.trackConfig = match->config;
      conv->session.trackDisplayName = match->name;
      conv->session.trackConfigDisplayName = match->name;
      conv->session.trackLength = match->length;
    }
  }

  if (!context.store) return std::unexpected(std::string("Activity store not initialized"));
  const auto& db = *context.store;
  if (auto r = store_import(db, *conv, context); !r) {
    // Nothing half-stored: this import's rows and folder go again.
    (void)db.delete_session_cascade(session_id);
    return std::unexpected(r.error());
  }

  // Only for the log: whether a spline is found changes neither the stored session nor the result.
  if (ac_dir) {
    const auto& cfg = conv->session.trackConfig;
    if (auto found = sim_bridge::ac::ac_track_content_paths(
            *ac_dir, track, cfg ? std::optional<std::string_view>(*cfg) : std::nullopt))
      import_log()->debug("Found AI spline for imported track '{}' config '{}': {}", track,
                          import_debug_option(cfg), found->string());
    else
      import_log()->debug(
          "No AI spline found for track '{}' config '{}' — viewer will use world coords fallback",
          track, import_debug_option(cfg));
  }
  import_log()->info("MoTeC import complete: session={}, laps={}, samples={}", session_id,
                     conv->laps.size(), conv->totalSamples);

  // Built as text and parsed back, because the handler has to return a shell::Json value.
  std::string out;
  support::json::Writer w(out);
  w.begin_object();
  w.key("sessionId").value(session_id);
  w.key("driver").value(ld->driver);
  w.key("car").value(ld->vehicle);
  w.key("track").value(conv->session.trackDisplayName.value_or(ld->venue));
  w.key("trackConfig").value(conv->session.trackConfig);
  w.key("sessionType").value(ld->session);
  w.key("lapCount").value(static_cast<std::uint64_t>(conv->laps.size()));
  w.key("totalSamples").value(conv->totalSamples);
  w.key("sampleRate").value(conv->sampleRate);
  w.key("laps").begin_array();
  for (const auto& lap : conv->laps) {
    w.begin_object();
    w.key("lapNumber").value(lap.lapNumber);
    w.key("lapTime").value(lap.lapTime);
    w.key("isValid").value(lap.isValid);
    w.key("fuelAtStart").value(lap.fuelAtStart);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  auto parsed = support::json::parse(out);
  if (!parsed) return std::unexpected(std::string("Internal error writing the import result"));
  return std::move(*parsed);
}

FeatureHandler motec_import_handler() {
  return
      [](const shell::AppHandle& app, std::string_view, const shell::Json& args) -> FeatureResult {
        ImportContext context;
        // Without a store the context stays empty, and import_motec reports that after the log
        // itself has been checked.
        if (auto state = app.try_state<activity_store::ActivityStorePlugin>())
          if (auto db = activity_store::get_store(*state)) context.store = std::move(*db);
        const auto* ld = args.find("ldPath");
        const auto* ldx = args.find("ldxPath");
        if (!ld || !ld->as_string()) return std::unexpected(std::string("missing ldPath"));
        std::optional<std::string> ldx_path;
        // An ldxPath that isn't a string counts as not given, so the companion search still
        // applies.
        if (ldx && ldx->as_string()) ldx_path = *ldx->as_string();
        return import_motec(*ld->as_string(), ldx_path, context);
      };
}

}  // namespace pacefold::motec
