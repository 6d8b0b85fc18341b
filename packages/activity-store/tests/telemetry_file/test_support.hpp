// Fixtures shared by the telemetry-file tests: a sandbox folder per test, an in-memory stand-in
// for the database rows, sample builders, log capture and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/telemetry_file_rows.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "test_kit/temp_dir.hpp"

namespace activity_store::testing {

namespace fs = std::filesystem;

// A folder unique to this process and test, removed afterwards.
struct Sandbox : test_kit::TempDir {
  Sandbox() : test_kit::TempDir("pf-tf") {}
};

// Rows as the database keeps them: keyed by (session, lap), keeping id, source and createdAt.
class MemoryRows final : public TelemetryFileRows {
 public:
  ActivitySource source() const override { return source_; }
  std::expected<void, StoreError> upsert_telemetry_file(
      const TelemetryFileRecord& record) const override {
    ++upserts_;
    if (fail_at_ && upserts_ == *fail_at_) {
      return std::unexpected(StoreError::database("disk I/O error", 10));
    }
    for (auto& row : rows_) {
      if (row.sessionId == record.sessionId && row.lap && row.lap == record.lap) {
        const auto keep_id = row.id;
        const auto keep_source = row.source;
        const auto keep_created = row.createdAt;
        row = record;
        row.id = keep_id;
        row.source = keep_source;
        row.createdAt = keep_created;
        return {};
      }
    }
    rows_.push_back(record);
    return {};
  }
  std::expected<void, StoreError> delete_old_telemetry_rows(std::int32_t days) const override {
    deleted_with_.push_back(days);
    return {};
  }

  ActivitySource source_ = ActivitySource::Hangar;
  std::optional<int> fail_at_;  // the n-th upsert (1-based) fails
  mutable int upserts_ = 0;
  mutable std::vector<TelemetryFileRecord> rows_;
  mutable std::vector<std::int32_t> deleted_with_;
};

inline TelemetrySample sample(std::uint16_t lap, float time, std::uint32_t frame = 0) {
  TelemetrySample s;
  s.sessionTime = time;
  s.trackPct = time / 100.0f;
  s.lap = lap;
  s.replayFrame = frame;
  s.throttle = static_cast<std::uint8_t>(frame & 0xFF);
  s.speedKmh = 200;
  s.flags = kFlagOnTrack;
  return s;
}

inline std::vector<TelemetrySample> lap_samples(std::uint16_t lap, std::size_t n,
                                                float start = 0.0f) {
  std::vector<TelemetrySample> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(sample(lap, start + static_cast<float>(i) / 60.0f,
                         static_cast<std::uint32_t>(lap * 100000 + i)));
  }
  return out;
}

inline StandingsDriver driver(std::uint8_t car, std::string name) {
  StandingsDriver d;
  d.carIdx = car;
  d.name = std::move(name);
  d.carName = "car" + std::to_string(car);
  return d;
}

inline ExtendedSample extended(float time, std::uint16_t lap = 1) {
  ExtendedSample e;
  e.sessionTime = time;
  e.lap = lap;
  e.brakeBias = 115;
  return e;
}

inline StandingsSnapshot snapshot(float time, std::uint8_t cars = 2) {
  StandingsSnapshot s;
  s.sessionTime = time;
  for (std::uint8_t c = 0; c < cars; ++c) {
    StandingsEntry e;
    e.carIdx = c;
    e.position = static_cast<std::uint8_t>(c + 1);
    e.gapToLeaderMs = c * 1500;
    s.entries.push_back(e);
  }
  return s;
}

inline bool same(const std::vector<TelemetrySample>& a, const std::vector<TelemetrySample>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].same_bits(b[i])) return false;
  }
  return true;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A file of the container around `payload`, compressed and signed as the writer makes it: how a
// crafted file of any kind is built without the writer's own checks.
inline std::vector<std::uint8_t> container_file(const Bytes& payload, std::uint32_t count = 1) {
  auto h = build_file_header(count, 1);
  h.flags = FLAG_COMPRESSED | FLAG_SIGNED;
  const auto hb = encode_file_header(h);
  const Bytes frame = *compress_payload(payload);
  std::vector<std::uint8_t> out(hb.begin(), hb.end());
  out.insert(out.end(), frame.begin(), frame.end());
  const auto d = file_digest(hb, frame);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// `n` zero records of `record_size` bytes after their u64 count: a payload that compresses to
// almost nothing.
inline Bytes zero_records(std::uint64_t n, std::size_t record_size) {
  Bytes out(8 + n * record_size, 0);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Every path below `root` with its kind and a file's size, sorted: a picture of what a test
// changed. Listed here rather than by a shell, which Windows has not got.
inline std::string tree(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string line = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      line += " l";
    } else if (it->is_directory()) {
      line += " d";
    } else {
      line += " f " + std::to_string(it->file_size(ec));
    }
    lines.push_back(std::move(line));
  }
  if (ec) lines.push_back("listing failed: " + ec.message());
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Logs of every level reach the capture.
class LogCapture {
 public:
  LogCapture() { support::log::set_filter(support::log::Filter::parse("trace")); }
  bool has(support::log::Level level, std::string_view text) const {
    return capture_.contains(level, "activity_store", text);
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& r : capture_.records()) n += r.message.find(text) != std::string::npos;
    return n;
  }

 private:
  support::log::Capture capture_;
};

// A manager slot rooted in the sandbox with a hand-driven clock.
struct SlotFixture {
  explicit SlotFixture(const fs::path& sandbox, std::size_t max_samples = kMaxBufferedSamples,
                       std::size_t hard_limit = kHardLimitSamples)
      : root(sandbox / "telemetry"),
        clock(support::time::from_unix_seconds(1'718'000'000)),
        slot(TelemetryOptions{[r = root]() -> std::expected<fs::path, StoreError> { return r; },
                              &clock, max_samples, hard_limit}) {}
  fs::path root;
  support::time::ManualSystemClock clock;
  TelemetrySlot slot;
  MemoryRows rows;
  fs::path folder(std::string_view id) const { return root / std::string(id); }
};

}  // namespace activity_store::testing
