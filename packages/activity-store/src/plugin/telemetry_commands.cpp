// Telemetry of a session through the shared telemetry manager: open, push, flush a lap, journal
// checkpoint, end; and the reads of live buffers, file rows and stored files; and retention.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "sample_json.hpp"
#include "time_window_read.hpp"

namespace activity_store::plugin_detail {
namespace {

// A sample list's answer: its JSON text, handed to the page as it stands.
using TextAnswer = std::expected<std::string, InvokeResult>;

// A vector converts to the span and lands here, while a read that can fail matches the template
// below. This overload has no error to pass on, so its answer holds text.
TextAnswer samples_text(std::span<const TelemetrySample> samples) { return samples_json(samples); }

// Lets a sample read return its result in one call, whatever its error type: a failure becomes the
// rejection the page gets, a success becomes JSON text.
template <class T>
TextAnswer samples_text(const std::expected<std::vector<TelemetrySample>, T>& result) {
  if (!result) return std::unexpected(reject(result.error()));
  return samples_json(*result);
}

// The telemetry folder the handle's manager works in.
std::expected<std::filesystem::path, StoreError> telemetry_folder(const Database& db) {
  // Reads must look where this handle's manager writes, so a root set in its options wins. The
  // default telemetry_root() applies only when no root function is set, and either one may answer
  // an error.
  const TelemetryOptions& options = db.telemetry().options();
  return options.root ? options.root() : telemetry_root();
}

// Commands whose first argument is "sessionId"; `disk` ones refuse an id that is not one plain
// folder name before anything is touched.
template <class F>
shell::CommandTable::SyncBody on_session(F body, bool disk) {
  // The body and flag are captured by copy because the returned function outlives this call. The
  // lambda is not mutable, so a body must be callable as const.
  return [body, disk](shell::Invoke& call) -> InvokeResult {
    auto args = call.args();
    // The id is decoded before the body runs, so a missing or wrongly typed sessionId is reported
    // ahead of a bad later argument or an empty store.
    auto id = args.required<std::string>("sessionId");
    if (!id) return reject(std::move(id.error()));
    return body(call, args, *id, disk);
  };
}

// The same for the sample reads, whose bodies answer JSON text.
template <class F>
shell::CommandTable::TaskBody on_session_text(F body, bool disk) {
  // A task body returns nothing, so the page hears back only through call.responder. Both outcomes
  // below must therefore answer, and each does so once.
  return [body, disk](shell::Invoke& call) {
    auto args = call.args();
    auto id = args.required<std::string>("sessionId");
    // A bad id takes the same error path as a failing body. The body does not run then, and its
    // InvokeResult waits in the unexpected side of the answer.
    TextAnswer text =
        id ? body(call, args, *id, disk) : std::unexpected(reject(std::move(id.error())));
    if (text) {
      // The text is already a finished JSON array, so it is handed over as text and no Json tree
      // is built for what may be a long list of samples.
      call.responder.resolve_json_text(std::move(*text));
    } else {
      call.responder.respond(std::move(text.error()));
    }
  };
}

// After the arguments: the store, then (for disk commands) the id check.
std::expected<Database, InvokeResult> store_and_check(const shell::Invoke& call,
                                                      std::string_view id, bool disk) {
  // The store comes first, so when the store is missing and the id is also bad, the caller hears
  // about the store.
  auto db = store_for(call);
  if (!db) return std::unexpected(reject(std::move(db.error())));
  if (disk) {
    // The id becomes part of a path in disk commands, so this check must pass before the handle is
    // given out. A body that skipped this helper would skip the check too.
    if (auto valid = validate_session_id(id); !valid) {
      return std::unexpected(reject(valid.error()));
    }
  }
  // The handle is moved out because the two expected types carry different errors, a string from
  // store_for and an InvokeResult here.
  return std::move(*db);
}

}  // namespace

// Registers the telemetry commands. Those taking a session keep one order: decode the arguments,
// call store_and_check, then do the work, so a malformed call fails before the store is asked for.
// Commands answering sample lists are tasks that send text; the others return an InvokeResult. The
// flag closing each on_session call says whether the id is checked as a folder name.
void add_telemetry_commands(shell::CommandTable& table) {
  table.async("activity_init_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(init_session_telemetry(db->telemetry(), id));
                  },
                  true));
  table.async("activity_push_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    // The sample is decoded before the store is fetched, so a malformed one is
                    // rejected with the argument's error even while the store is empty.
                    auto sample = args.required<TelemetrySample>("sample");
                    if (!sample) return reject(std::move(sample.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(push_sample(db->telemetry(), id, *sample));
                  },
                  false));
  table.async("activity_push_telemetry_batch",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    // Every sample is decoded before the buffer is touched.
                    auto samples = args.required<std::vector<TelemetrySample>>("samples");
                    // One bad element fails the whole list, so a batch is never pushed in part
                    // because of a decoding error.
                    if (!samples) return reject(std::move(samples.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(push_samples(db->telemetry(), id, *samples));
                  },
                  false));
  table.async("activity_flush_lap_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto lap = args.required<std::int32_t>("lap");
                    if (!lap) return reject(std::move(lap.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    // The flush gets both the manager, which belongs to this handle, and the
                    // database handle itself. Ending a session below passes the same pair.
                    return answer(flush_lap_file(db->telemetry(), *db, id, *lap));
                  },
                  true));
  table.async("activity_end_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(end_session_telemetry(db->telemetry(), *db, id));
                  },
                  true));
  table.async("activity_flush_active_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    // Success carries a count rather than nothing, so the result is unpacked here
                    // instead of going through answer().
                    auto flushed = flush_active_samples(db->telemetry(), id);
                    if (!flushed) return reject(flushed.error());
                    // The count is widened to a fixed 64-bit type, so the JSON number does not
                    // depend on the platform's size type.
                    return Json(static_cast<std::uint64_t>(*flushed));
                  },
                  true));

  table.task(
      "activity_get_live_telemetry",
      on_session_text(
          [](shell::Invoke& call, const shell::Args& args, const std::string& id,
             bool disk) -> TextAnswer {
            // The limit is decoded as unsigned 64-bit and narrowed to the size type only at the
            // call below.
            auto max = args.required<std::uint64_t>("maxSamples");
            if (!max) return std::unexpected(reject(std::move(max.error())));
            auto db = store_and_check(call, id, disk);
            if (!db) return std::unexpected(std::move(db.error()));
            return samples_text(live_samples(db->telemetry(), id, static_cast<std::size_t>(*max)));
          },
          false));
  table.async("activity_get_session_telemetry_files",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    // This asks the database for its rows and builds no path from the id, which is
                    // why the folder-name check is off.
                    return answer(db->list_telemetry_files(id));
                  },
                  false));
  table.task("activity_read_lap_telemetry",
             on_session_text(
                 [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                    bool disk) -> TextAnswer {
                   auto lap = args.required<std::int32_t>("lap");
                   if (!lap) return std::unexpected(reject(std::move(lap.error())));
                   auto db = store_and_check(call, id, disk);
                   if (!db) return std::unexpected(std::move(db.error()));
                   // The folder can only be found once the store is there, because it comes from
                   // the options of that handle's manager.
                   auto root = telemetry_folder(*db);
                   if (!root) return std::unexpected(reject(root.error()));
                   // The read's result goes in whole: the expected overload of samples_text turns
                   // a failed read into a rejection.
                   return samples_text(read_lap_telemetry_at(*root, id, *lap));
                 },
                 true));
  table.task("activity_read_telemetry_time_range",
             on_session_text(
                 [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                    bool disk) -> TextAnswer {
                   // Both bounds are inclusive and are not compared with each other. With
                   // startTime 20 and endTime 10 no sample passes both tests, so the answer is an
                   // empty array and not an error.
                   auto start = args.required<double>("startTime");
                   if (!start) return std::unexpected(reject(std::move(start.error())));
                   auto end = args.required<double>("endTime");
                   if (!end) return std::unexpected(reject(std::move(end.error())));
                   auto db = store_and_check(call, id, disk);
                   if (!db) return std::unexpected(std::move(db.error()));
                   auto root = telemetry_folder(*db);
                   if (!root) return std::unexpected(reject(root.error()));
                   auto folder = session_folder(*root, id);
                   if (!folder) return std::unexpected(reject(folder.error()));
                   // The window may span several laps, so this read goes through the whole session
                   // folder and not one lap's file. It returns finished JSON, which is why
                   // samples_text is not used here.
                   auto text = read_time_window_json(*folder, *start, *end);
                   if (!text) return std::unexpected(reject(text.error()));
                   // The string is moved into a new answer because the error types differ:
                   // StoreError in the read, InvokeResult here.
                   return std::move(*text);
                 },
                 true));
  table.task("activity_read_telemetry_at_position",
             on_session_text(
                 [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                    bool disk) -> TextAnswer {
                   auto lap = args.required<std::int32_t>("lap");
                   if (!lap) return std::unexpected(reject(std::move(lap.error())));
                   // The bounds are inclusive and must be given in rising order. From 0.25 to 0.5
                   // a sample at 0.5 stays and one at 0.6 goes; from 0.9 to 0.1 nothing stays,
                   // since 0.95 passes the first test and fails the second.
                   auto start = args.required<float>("startPct");
                   if (!start) return std::unexpected(reject(std::move(start.error())));
                   auto end = args.required<float>("endPct");
                   if (!end) return std::unexpected(reject(std::move(end.error())));
                   auto db = store_and_check(call, id, disk);
                   if (!db) return std::unexpected(std::move(db.error()));
                   auto root = telemetry_folder(*db);
                   if (!root) return std::unexpected(reject(root.error()));
                   // The whole lap is read first and then thinned in place, so no second list is
                   // needed.
                   auto samples = read_lap_telemetry_at(*root, id, *lap);
                   if (!samples) return std::unexpected(reject(samples.error()));
                   // NaN fails both comparisons and is dropped.
                   std::erase_if(*samples, [&](const TelemetrySample& s) {
                     return !(*start <= s.trackPct && s.trackPct <= *end);
                   });
                   // The error case has already returned, so the bare vector goes in and the span
                   // overload is taken.
                   return samples_text(*samples);
                 },
                 true));

  table.async("activity_cleanup_telemetry", [](shell::Invoke& call) -> InvokeResult {
    auto days = call.args().required<std::int32_t>("daysToKeep");
    if (!days) return reject(std::move(days.error()));
    // The store is looked up before the range of days is tested, so a call with -1 and no store
    // gets the store's error. Zero passes the test and goes on to the cleanup.
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    // Refuses a negative window; never removes the folder of a session still being recorded.
    if (*days < 0) return reject(negative_days_error(*days));
    return answer(cleanup_old_telemetry(db->telemetry(), *db, *days));
  });
}

}  // namespace activity_store::plugin_detail
