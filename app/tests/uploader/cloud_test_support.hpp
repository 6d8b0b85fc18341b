// Shared pieces of the cloud client's tests: settings pointing at the fake cloud, clients with
// generous time-outs (and short ones for the silent-server cases), and a log check for the token.
#pragma once

#include <gtest/gtest.h>

#include <activity_store/store/session.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <cmath>
#include <numbers>
#include <pacefold/uploader/auth_state.hpp>
#include <pacefold/uploader/http_client.hpp>
#include <string>
#include <support/log.hpp>
#include <test_kit/fake_cloud.hpp>
#include <vector>

namespace pacefold::test {

// Generous, so that a busy machine never fails a case that expects an answer.
inline HttpClient patient_client() {
  return HttpClient(
      {.connect_timeout = std::chrono::seconds(20), .request_timeout = std::chrono::seconds(60)});
}
// For servers that never answer: the case waits for the time-out, whatever it is.
inline HttpClient impatient_client() {
  return HttpClient({.connect_timeout = std::chrono::milliseconds(300),
                     .request_timeout = std::chrono::milliseconds(300)});
}

inline CloudSettings settings_for(const test_kit::FakeCloud& cloud, bool impatient = false) {
  CloudSettings s;
  s.origin = cloud.origin();
  if (impatient) {
    s.requests = impatient_client().options();
    s.session_check_timeout = std::chrono::milliseconds(300);
    s.exchange_timeout = std::chrono::milliseconds(300);
  } else {
    s.requests = patient_client().options();
  }
  return s;
}

// No captured line holds the whole token.
inline void expect_token_not_logged(const support::log::Capture& log, const std::string& token) {
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find(token), std::string::npos) << r.target << ": " << r.message;
  }
}

inline activity_store::RaceSession sample_session() {
  activity_store::RaceSession s;
  s.id = "local-session-1";
  s.sim = activity_store::Simulator::LeMansUltimate;
  s.trackName = "Circuit de la Sarthe";
  s.trackConfig = "24h";
  s.trackLength = 13626.0;
  s.sessionType = "race";
  s.carName = " Porsche 963 ";
  s.startedAt = "2024-05-01 12:34:56";
  s.endedAt = "2024-05-01T13:00:00+00:00";
  s.metadata = R"({"driverName":"Ana","airTemp":20,"weather":" Clear ","gameVersion":"1.2"})";
  return s;
}

// A lap of `n` samples round a circle of radius r, starting `start` into the lap.
inline std::vector<activity_store::TelemetrySample> circle_lap(std::size_t n, double start = 0.0,
                                                               double r = 500.0) {
  std::vector<activity_store::TelemetrySample> lap;
  for (std::size_t i = 0; i < n; ++i) {
    double f = start + static_cast<double>(i) / static_cast<double>(n);
    if (f >= 1.0) f -= 1.0;
    activity_store::TelemetrySample s;
    s.sessionTime = 100.0f + static_cast<float>(i) / 60.0f;
    s.trackPct = static_cast<float>(f);
    s.lap = 3;
    s.worldX = static_cast<float>(r * std::cos(2 * std::numbers::pi * f));
    s.worldY = static_cast<float>(r * std::sin(2 * std::numbers::pi * f));
    s.speedKmh = 200;
    lap.push_back(s);
  }
  return lap;
}

}  // namespace pacefold::test
