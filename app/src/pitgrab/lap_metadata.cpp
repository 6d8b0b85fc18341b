/*
 * Builds the JSON text that describes a captured lap and writes it to disk. encode_lap_metadata
 * opens an object through ObjectWriter, then asks for each key and appends the value to the string
 * it gets back, so the order of the calls is the order of the fields in the file.
 * write_lap_metadata encodes first, then creates, writes and closes the file, turning a platform
 * error into one message.
 */
#include "pacefold/pitgrab/lap_metadata.hpp"

#include "pacefold/pitgrab/capture_error.hpp"
#include "platform/output_file.hpp"
#include "support/json.hpp"

namespace pacefold::pitgrab {
namespace {

using support::json::append_string;

// An empty optional becomes null, so the key is present in the file either way.
void append_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_string(out, *value);
  } else {
    out += "null";
  }
}

void append_optional_f64(std::string& out, const std::optional<double>& value) {
  if (value) {
    support::json::append_f64(out, *value);
  } else {
    out += "null";
  }
}

// Writes the braces, commas and indentation of one JSON object around values that the caller
// appends. It keeps a reference to the caller's string, which must outlive it, and close must be
// called once, after the last value.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Returns the output string, to which one value must be appended before the next key. The
  // separator goes in front of a key: the first gets a newline, later ones a comma and a newline,
  // so no comma is left at the end.
  std::string& key(std::string_view name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_ += "  ";
    append_string(out_, name);
    out_ += ": ";
    return out_;
  }
  void close() { out_ += "\n}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string session_type_name(sim_bridge::SessionType type) {
  using T = sim_bridge::SessionType;
  switch (type) {
    case T::Unknown:
      return "unknown";
    case T::Practice:
    case T::LonePractice:
      return "practice";
    case T::Qualify:
      return "qualify";
    case T::Race:
      return "race";
    case T::TimeTrial:
      return "time_trial";
    case T::HotLap:
      return "hotlap";
    case T::OfflineTesting:
      return "offline_testing";
    case T::Warmup:
      return "warmup";
  }
  return "unknown";
}

std::string created_at_text(support::time::SystemTime now) {
  return support::time::format_rfc3339(now);
}

std::string encode_lap_metadata(const LapMetadata& m) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  append_string(w.key("simulator"), m.simulator);
  append_string(w.key("trackName"), m.track_name);
  append_optional_string(w.key("trackId"), m.track_id);
  append_optional_string(w.key("trackConfig"), m.track_config);
  support::json::append_f32(w.key("trackLengthM"), m.track_length_m);
  append_string(w.key("carName"), m.car_name);
  append_optional_string(w.key("carId"), m.car_id);
  append_optional_string(w.key("carClass"), m.car_class);
  append_string(w.key("driverName"), m.driver_name);
  append_string(w.key("sessionType"), m.session_type);
  append_optional_string(w.key("sessionId"), m.session_id);
  w.key("lapNumber") += std::to_string(m.lap_number);
  support::json::append_f64(w.key("lapTimeSeconds"), m.lap_time_seconds);
  w.key("sampleCount") += std::to_string(m.sample_count);
  append_string(w.key("fileName"), m.file_name);
  append_string(w.key("createdAt"), m.created_at);
  support::json::append_f32(w.key("startTrackPct"), m.start_track_pct);
  w.key("startedMidLap") += m.started_mid_lap ? "true" : "false";
  append_optional_f64(w.key("fuelAtStartLiters"), m.fuel_at_start_liters);
  support::json::append_f64(w.key("fuelAtEndLiters"), m.fuel_at_end_liters);
  append_optional_f64(w.key("fuelUsedLiters"), m.fuel_used_liters);
  w.key("incidentDelta") += std::to_string(m.incident_delta);
  // notes refers to the same string as out, so the array is written in place. With no entries the
  // loop adds nothing and the result is an empty array spread over two lines.
  std::string& notes = w.key("notes");
  notes += '[';
  for (std::size_t i = 0; i < m.notes.size(); ++i) {
    notes += i == 0 ? "\n    " : ",\n    ";
    append_string(notes, m.notes[i]);
  }
  notes += "\n  ]";
  w.close();
  return out;
}

std::expected<void, std::string> write_lap_metadata(const std::filesystem::path& path,
                                                    const LapMetadata& metadata) {
  const std::string text = encode_lap_metadata(metadata);
  const auto failed = [](const platform::Error& error) {
    return std::unexpected("Failed to write metadata: " + os_error_message(error));
  };
  auto file = platform::OutputFile::create(path);
  if (!file) return failed(file.error());
  if (auto written = file->write(text); !written) return failed(written.error());
  // Closing is checked as well, since a system may report a write failure only then.
  if (auto closed = file->close(); !closed) return failed(closed.error());
  return {};
}

}  // namespace pacefold::pitgrab
