// The local viewer API's hot paths. The lap telemetry route of a 5,400-sample lap (90 s at
// 60 Hz), as users meet it in two cases: a lap not served before (requests going round 2,000
// sessions, far more than the reply cache keeps, so each reply is read, decoded and written anew)
// and a lap just served (the same lap again). Both in process, and through HTTP with wrk
// (requests/s, p50 and p99 latency, CPU per request), each reported against reading and decoding
// the same lap file in process in the same run ("vs_read_decode": how much the route, its JSON and
// the HTTP round trip add) and against a bare server that sends the same reply bytes over the same
// kind of kept-alive connections ("vs_bare", "cpu_vs_bare"). The resident size of the process
// before, right after and a while after 200 clients have loaded it ("BM_ResidentAfterLoad"). The
// session list over a store of 10,000 sessions against the bare list query ("vs_query"). The idle
// server's CPU share and wake-ups against a bare waiting thread ("BM_IdleListener").
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/extended_file.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <activity_store/telemetry_file/standings_file.hpp>
#include <activity_store/telemetry_file/telemetry_manager.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <pacefold/local_server/api_router.hpp>
#include <pacefold/local_server/local_api.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.hpp"

namespace {

constexpr int kSessions = 10'000;
constexpr int kLapSamples = 5'400;
constexpr int kLoadLaps = 40;
constexpr int kColdSessions = 2'000;
const std::string kLapTarget = "/api/sessions/session_0/laps/1/telemetry";

// Lap 1 of the n-th of the sessions whose laps go round for the cold case.
std::string cold_target(int n) {
  return "/api/sessions/cold_" + std::to_string(n % kColdSessions) + "/laps/1/telemetry";
}

struct Fixture {
  std::filesystem::path folder;
  std::shared_ptr<activity_store::Database> db;
  pacefold::ApiState state;
  pacefold::AccessPolicy policy;
  std::unique_ptr<pacefold::LocalApiServer> server;
  double read_decode_seconds = 0;  // one in-process read and decode of the lap file
  double list_query_seconds = 0;   // one list_sessions(200)
};

template <class F>
double seconds_per_call(F&& fn, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->folder = std::filesystem::temp_directory_path() /
                 ("pf_bench_local_api_" + std::to_string(::getpid()));
    std::filesystem::create_directories(fx->folder / "telemetry");
    // The store and its lap files go when the program ends.
    static std::filesystem::path made;
    made = fx->folder;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    activity_store::DbOpenOptions options;
    options.telemetry.root = [root = fx->folder / "telemetry"]()
        -> std::expected<std::filesystem::path, activity_store::StoreError> { return root; };
    auto db = activity_store::open_activity_db_at(fx->folder / "activities.db",
                                                  activity_store::ActivitySource::Hangar, options);
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().text().c_str());
      std::exit(1);
    }
    fx->db = std::make_shared<activity_store::Database>(std::move(*db));
    {
      // One transaction for the fill: the benchmark measures reads.
      auto guard = fx->db->lock();
      (void)(*guard)->exec("BEGIN");
    }
    for (int s = 0; s < kSessions; ++s) {
      activity_store::RaceSession session;
      session.id = "session_" + std::to_string(s);
      session.trackName = "Spa-Francorchamps";
      session.carName = "Porsche 963";
      session.sessionType = "race";
      session.startedAt = "2026-12-01T10:00:00+00:00";
      session.endedAt = "2026-12-01T11:00:00+00:00";
      session.trackLength = 7004.0;
      session.metadata = R"({"driverName":"Ana"})";
      (void)fx->db->upsert_session(session);
      activity_store::LapTime lap;
      lap.id = session.id + "_1";
      lap.sessionId = session.id;
      lap.lapNumber = 1;
      lap.lapTime = 137.5 + s % 7;
      (void)fx->db->upsert_lap(lap);
    }
    {
      auto guard = fx->db->lock();
      (void)(*guard)->exec("COMMIT");
    }
    std::vector<activity_store::TelemetrySample> samples(kLapSamples);
    for (int i = 0; i < kLapSamples; ++i) {
      auto& s = samples[static_cast<std::size_t>(i)];
      const double t = i / 60.0;
      s.sessionTime = static_cast<float>(300.0 + t);
      s.trackPct = static_cast<float>(i) / kLapSamples;
      s.lap = 1;
      s.throttle = static_cast<std::uint8_t>(128 + 127 * std::sin(t));
      s.brake = static_cast<std::uint8_t>(i % 50 == 0 ? 200 : 0);
      s.steering = static_cast<std::int8_t>(100 * std::sin(t * 0.7));
      s.gear = static_cast<std::int8_t>(1 + i % 6);
      s.speedKmh = static_cast<std::uint16_t>(120 + 150 * std::abs(std::sin(t * 0.3)));
      s.rpm = static_cast<std::uint16_t>(5000 + i % 3000);
      s.fuelDl = static_cast<std::uint16_t>(600 - i / 100);
      s.worldX = static_cast<float>(500 * std::cos(t / 14.3));
      s.worldY = static_cast<float>(400 * std::sin(t / 14.3));
      s.latG = static_cast<std::int8_t>(30 * std::sin(t));
      s.lonG = static_cast<std::int8_t>(20 * std::cos(t));
      s.tireTempAvg = 85;
      s.pathLateral = static_cast<std::int16_t>(300 * std::sin(t * 0.2));
      s.trackEdge = 650;
    }
    std::filesystem::create_directories(fx->folder / "telemetry" / "session_0");
    auto written = activity_store::write_imported_lap(*fx->db, fx->folder / "telemetry",
                                                      "session_0", 1, samples, 60);
    if (!written) {
      std::fprintf(stderr, "lap write failed: %s\n", written.error().text().c_str());
      std::exit(1);
    }
    // More laps than the reply cache holds, for the load that keeps building replies.
    for (int lap = 2; lap <= kLoadLaps; ++lap) {
      for (auto& s : samples) s.lap = static_cast<std::uint16_t>(lap);
      (void)activity_store::write_imported_lap(*fx->db, fx->folder / "telemetry", "session_0", lap,
                                               samples, 60);
    }
    // An hour of the slow channel (one sample a second) and of standings (20 cars, one snapshot
    // a second) for session_0.
    {
      std::vector<activity_store::ExtendedSample> extended(3'600);
      for (std::size_t i = 0; i < extended.size(); ++i) {
        auto& e = extended[i];
        e.sessionTime = 300.0f + static_cast<float>(i);
        e.lap = static_cast<std::uint16_t>(1 + i / 140);
        for (std::size_t w = 0; w < 4; ++w) {
          e.tireTemps[w] = static_cast<std::uint8_t>(80 + (i + w) % 20);
          e.tireTempsInner[w] = static_cast<std::uint8_t>(82 + (i + w) % 20);
          e.tireTempsMiddle[w] = static_cast<std::uint8_t>(81 + (i + w) % 20);
          e.tireTempsOuter[w] = static_cast<std::uint8_t>(79 + (i + w) % 20);
          e.tirePressures[w] = static_cast<std::uint16_t>(1700 + (i * 3 + w) % 90);
          e.tireWear[w] = static_cast<std::uint8_t>(255 - i / 20);
          e.brakeTemps[w] = static_cast<std::uint8_t>(100 + (i * 7 + w) % 80);
          e.suspensionTravel[w] = static_cast<std::int16_t>(200 + (i * 11 + w) % 300);
        }
        e.rideHeightFront = static_cast<std::uint16_t>(450 + i % 30);
        e.rideHeightRear = static_cast<std::uint16_t>(600 + i % 40);
        e.fuelDl = static_cast<std::uint16_t>(900 - i / 5);
        e.fuelUsedCl = static_cast<std::uint16_t>(i * 2);
        e.waterTemp = 92;
        e.oilTemp = 105;
        e.oilPressure = 45;
        e.brakeBias = 109;
        e.absLevel = 3;
        e.tcLevel = 4;
        e.incidents = static_cast<std::uint16_t>(i / 600);
        e.trackTemp = 31;
        e.airTemp = 43;
        e.humidity = 55;
        e.windSpeed = 12;
        e.windDir = 90;
        e.fuelLapsRemaining = static_cast<std::uint8_t>(120 - i / 30);
        e.position = 3;
        e.carsInSession = 20;
      }
      (void)activity_store::write_extended_file(fx->folder / "telemetry", "session_0", extended);
      activity_store::StandingsData standings;
      for (std::uint8_t car = 0; car < 20; ++car) {
        activity_store::StandingsDriver d;
        d.carIdx = car;
        d.name = "Driver " + std::to_string(car);
        d.carName = "Porsche 963";
        d.carClass = "Hypercar";
        d.carNumber = std::to_string(car + 1);
        d.isPlayer = car == 2;
        d.isAi = car != 2;
        standings.drivers.push_back(d);
      }
      for (int t = 0; t < 3'600; ++t) {
        activity_store::StandingsSnapshot snap;
        snap.sessionTime = 300.0f + static_cast<float>(t) + 0.1f;
        for (std::uint8_t car = 0; car < 20; ++car) {
          activity_store::StandingsEntry e;
          e.carIdx = car;
          e.position = static_cast<std::uint8_t>(car + 1);
          e.positionInClass = e.position;
          e.lapsCompleted = static_cast<std::uint16_t>(t / 140);
          e.lastLapTimeMs = 137'512 + car * 97u;
          e.bestLapTimeMs = 136'904 + car * 91u;
          e.gapToLeaderMs = car * 1'250 + t % 300;
          e.trackPct = static_cast<std::uint16_t>((t * 468 + car * 900) % 65536);
          snap.entries.push_back(e);
        }
        standings.snapshots.push_back(std::move(snap));
      }
      (void)activity_store::write_standings_file(fx->folder / "telemetry", "session_0", standings);
    }
    // The sessions of the cold case: each holds the same lap file under its own name (a hard
    // link), which the route reads as a file it has never served.
    {
      const auto lap_file = activity_store::lap_file_path(fx->folder / "telemetry", "session_0", 1);
      for (int n = 0; n < kColdSessions && lap_file; ++n) {
        const std::string id = "cold_" + std::to_string(n);
        auto target = activity_store::lap_file_path(fx->folder / "telemetry", id, 1);
        if (!target) break;
        std::filesystem::create_directories(target->parent_path());
        std::filesystem::create_hard_link(*lap_file, *target);
      }
    }
    fx->state = pacefold::ApiState{[db = fx->db] { return db; }};
    auto server = pacefold::LocalApiServer::bind(fx->state, 0);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      std::exit(1);
    }
    fx->server = std::move(*server);
    fx->server->serve_in_background();
    fx->policy.port = fx->server->port();

    const auto root = fx->folder / "telemetry";
    fx->read_decode_seconds = seconds_per_call(
        [&] {
          auto r = activity_store::read_lap_telemetry_at(root, "session_0", 1);
          benchmark::DoNotOptimize(r);
        },
        50);
    fx->list_query_seconds = seconds_per_call(
        [&] {
          auto r = fx->db->list_sessions(200);
          benchmark::DoNotOptimize(r);
        },
        50);
    return fx;
  }();
  return *f;
}

pacefold::ApiResponse get(const Fixture& fx, const std::string& target) {
  return pacefold::handle_api_request(fx.state, fx.policy, {"GET", target, std::nullopt, {}});
}

void BM_ReadDecodeLapFile(benchmark::State& state) {
  auto& fx = fixture();
  const auto root = fx.folder / "telemetry";
  for (auto _ : state) {
    auto r = activity_store::read_lap_telemetry_at(root, "session_0", 1);
    benchmark::DoNotOptimize(r);
  }
  state.counters["samples"] = kLapSamples;
}
BENCHMARK(BM_ReadDecodeLapFile)->Unit(benchmark::kMillisecond);

void BM_LapTelemetryRouteInProcess(benchmark::State& state) {
  auto& fx = fixture();
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = get(fx, kLapTarget);
    bytes = r.body_text().size();
    std::string piece;
    for (bool more = static_cast<bool>(r.stream); more;) {
      piece.clear();
      more = r.stream(piece);
      bytes += piece.size();
    }
    benchmark::DoNotOptimize(r);
  }
  const double per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["vs_read_decode"] = per_call / fx.read_decode_seconds;
}
BENCHMARK(BM_LapTelemetryRouteInProcess)->Unit(benchmark::kMillisecond);

// A lap not served before, each iteration the next of the cold sessions.
void BM_LapTelemetryRouteInProcessCold(benchmark::State& state) {
  auto& fx = fixture();
  std::size_t bytes = 0;
  int n = 0;
  const double cpu0 = pf_bench::process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = get(fx, cold_target(n++));
    bytes = r.body_text().size();
    benchmark::DoNotOptimize(r);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["cpu_ms_per_req"] = (pf_bench::process_cpu_seconds() - cpu0) * 1000 / iterations;
  state.counters["read_decode_ms"] = fx.read_decode_seconds * 1000.0;
  state.counters["vs_read_decode"] = per_call / fx.read_decode_seconds;
}
BENCHMARK(BM_LapTelemetryRouteInProcessCold)->Unit(benchmark::kMillisecond);

struct WrkResult {
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double mean_ms = 0;
  double requests = 0;
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;
}

WrkResult run_wrk(std::uint16_t port, int threads, int connections, int seconds,
                  const std::string& target = kLapTarget, const std::string& script = {}) {
  const std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                          " -d" + std::to_string(seconds) + "s" +
                          (script.empty() ? std::string() : " -s " + script) +
                          " --latency http://127.0.0.1:" + std::to_string(port) + target + " 2>&1";
  WrkResult result;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return result;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    result.requests_per_s = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) {
    result.p50_ms = to_ms(std::stod(m[1]), m[2]);
  }
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)"))) {
    result.requests = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    result.p99_ms = to_ms(std::stod(m[1]), m[2]);
  }
  if (std::regex_search(out, m, std::regex(R"(Latency\s+([0-9.]+)(us|ms|s))"))) {
    result.mean_ms = to_ms(std::stod(m[1]), m[2]);
  }
  if (result.requests_per_s == 0) std::fprintf(stderr, "wrk gave no result:\n%s\n", out.c_str());
  return result;
}

// The whole reply to the lap request, head and body, as the server sends it with a length.
std::string lap_reply_bytes(const Fixture& fx) {
  auto r = get(fx, kLapTarget);
  std::string body(r.body_text());
  std::string piece;
  for (bool more = static_cast<bool>(r.stream); more;) {
    piece.clear();
    more = r.stream(piece);
    body += piece;
  }
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: keep-alive\r\n\r\n";
  return head + body;
}

// The least any server can do for the same request: one thread per kept-alive connection that
// reads until the blank line and writes the prepared reply bytes in one call, without Nagle.
class BareServer {
 public:
  explicit BareServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "bare server: %s\n", std::strerror(errno));
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BareServer() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(m_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!done_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::lock_guard lock(m_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
        in.erase(0, end + 4);
        std::string_view left = reply_;
        while (!left.empty()) {
          const ssize_t w = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
          if (w <= 0) {
            ::close(fd);
            return;
          }
          left.remove_prefix(static_cast<std::size_t>(w));
        }
      }
    }
    ::close(fd);
  }

  std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// The resident size of this process, in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct MeasuredRun {
  WrkResult wrk;
  double cpu_ms_per_request = 0;
};

MeasuredRun measured_wrk(std::uint16_t port, int connections, int seconds,
                         const std::string& script = {}) {
  const double cpu0 = pf_bench::process_cpu_seconds();
  MeasuredRun run;
  run.wrk = run_wrk(port, connections > 1 ? 2 : 1, connections, seconds, kLapTarget, script);
  const double cpu = pf_bench::process_cpu_seconds() - cpu0;
  if (run.wrk.requests > 0) run.cpu_ms_per_request = cpu * 1000.0 / run.wrk.requests;
  return run;
}

// The wrk script of the cold case: each wrk thread goes round the cold sessions from its own
// starting point, so no two threads ask for one lap close together.
std::string cold_script(const Fixture& fx) {
  const auto script = fx.folder / "cold.lua";
  std::ofstream(script) << "local made = 0\n"
                           "setup = function(thread)\n"
                           "  thread:set(\"first\", made * 1000)\n"
                           "  made = made + 1\n"
                           "end\n"
                           "local n = 0\n"
                           "request = function()\n"
                           "  n = n + 1\n"
                           "  return wrk.format(\"GET\", \"/api/sessions/cold_\" .. ((first + n) % "
                        << kColdSessions << ") .. \"/laps/1/telemetry\")\nend\n";
  return script.string();
}

// One connection shows the added latency per request; 8 and 50 show what the server sustains.
// The second argument picks laps not served before (1) or the same lap again (0). Each is
// measured against the bare server sending the same bytes in the same run, the two alternated
// (bare, route, bare, route) and their figures summed.
void BM_LapTelemetryOverHttpWithWrk(benchmark::State& state) {
  auto& fx = fixture();
  const int connections = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  const std::string script = cold ? cold_script(fx) : std::string();
  MeasuredRun r, bare;
  double rss_before = 0, rss_after = 0;
  const auto add = [](MeasuredRun& sum, const MeasuredRun& one, int rounds) {
    sum.wrk.requests_per_s += one.wrk.requests_per_s / rounds;
    sum.wrk.p50_ms += one.wrk.p50_ms / rounds;
    sum.wrk.p99_ms += one.wrk.p99_ms / rounds;
    sum.wrk.mean_ms += one.wrk.mean_ms / rounds;
    sum.wrk.requests += one.wrk.requests;
    sum.cpu_ms_per_request += one.cpu_ms_per_request / rounds;
  };
  for (auto _ : state) {
    const std::string reply = lap_reply_bytes(fx);
    rss_before = resident_mib();
    for (int round = 0; round < 2; ++round) {
      {
        BareServer reference(reply);
        add(bare, measured_wrk(reference.port(), connections, 3), 2);
      }
      add(r, measured_wrk(fx.server->port(), connections, 3, script), 2);
    }
    rss_after = resident_mib();
  }
  state.counters["requests_per_s"] = r.wrk.requests_per_s;
  state.counters["p50_ms"] = r.wrk.p50_ms;
  state.counters["p99_ms"] = r.wrk.p99_ms;
  state.counters["mean_ms"] = r.wrk.mean_ms;
  state.counters["cpu_ms_per_req"] = r.cpu_ms_per_request;
  state.counters["read_decode_ms"] = fx.read_decode_seconds * 1000.0;
  state.counters["vs_read_decode"] = r.wrk.p50_ms / (fx.read_decode_seconds * 1000.0);
  state.counters["bare_requests_per_s"] = bare.wrk.requests_per_s;
  state.counters["bare_p50_ms"] = bare.wrk.p50_ms;
  state.counters["bare_cpu_ms_per_req"] = bare.cpu_ms_per_request;
  state.counters["vs_bare_p50"] = r.wrk.p50_ms / bare.wrk.p50_ms;
  state.counters["rps_vs_bare"] = r.wrk.requests_per_s / bare.wrk.requests_per_s;
  state.counters["cpu_vs_bare"] = r.cpu_ms_per_request / bare.cpu_ms_per_request;
  state.counters["rss_before_mib"] = rss_before;
  state.counters["rss_after_mib"] = rss_after;
}
BENCHMARK(BM_LapTelemetryOverHttpWithWrk)
    ->ArgNames({"clients", "cold"})
    ->Args({1, 1})
    ->Args({50, 1})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({50, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The slow channel's and the standings' routes, which build every reply anew: CPU per request
// through HTTP against the bare server sending the same bytes, alternated as for the lap route.
void BM_FileRoutesOverHttpWithWrk(benchmark::State& state) {
  auto& fx = fixture();
  const std::string target = state.range(0) == 0 ? "/api/sessions/session_0/extended"
                                                 : "/api/sessions/session_0/standings";
  MeasuredRun r, bare;
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    auto reply = get(fx, target);
    // A large reply is streamed: the reference sends the same bytes whole.
    std::string body(reply.body_text());
    std::string piece;
    for (bool more = static_cast<bool>(reply.stream); more; piece.clear()) {
      more = reply.stream(piece);
      body += piece;
    }
    body_bytes = body.size();
    std::string bytes = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : reply.headers) bytes += name + ": " + value + "\r\n";
    bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body_bytes) +
             "\r\nConnection: keep-alive\r\n\r\n" + body;
    for (int round = 0; round < 2; ++round) {
      {
        BareServer reference(bytes);
        const double cpu0 = pf_bench::process_cpu_seconds();
        const auto w = run_wrk(reference.port(), 1, 8, 3, target);
        if (w.requests > 0) {
          bare.cpu_ms_per_request +=
              (pf_bench::process_cpu_seconds() - cpu0) * 1000.0 / w.requests / 2;
        }
        bare.wrk.requests_per_s += w.requests_per_s / 2;
      }
      const double cpu0 = pf_bench::process_cpu_seconds();
      const auto w = run_wrk(fx.server->port(), 1, 8, 3, target);
      if (w.requests > 0) {
        r.cpu_ms_per_request += (pf_bench::process_cpu_seconds() - cpu0) * 1000.0 / w.requests / 2;
      }
      r.wrk.requests_per_s += w.requests_per_s / 2;
    }
  }
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
  state.counters["requests_per_s"] = r.wrk.requests_per_s;
  state.counters["cpu_ms_per_req"] = r.cpu_ms_per_request;
  state.counters["bare_requests_per_s"] = bare.wrk.requests_per_s;
  state.counters["bare_cpu_ms_per_req"] = bare.cpu_ms_per_request;
  state.counters["cpu_vs_bare"] = r.cpu_ms_per_request / bare.cpu_ms_per_request;
}
BENCHMARK(BM_FileRoutesOverHttpWithWrk)
    ->ArgName("standings")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 200 clients for a while on the lap route and the session list, then quiet: what the process
// keeps resident once the load is gone, against what it held before (target: within 50 MiB).
void BM_ResidentAfterLoad(benchmark::State& state) {
  auto& fx = fixture();
  const int seconds = static_cast<int>(state.range(0));
  double idle = 0, loaded = 0, after = 0;
  for (auto _ : state) {
    // Each request of the 160 lap clients asks for the next of the 40 laps: replies are built
    // again and again, on every worker at once.
    const auto script = fx.folder / "laps.lua";
    std::ofstream(script) << "local n = 0\nrequest = function()\n  n = n + 1\n"
                             "  return wrk.format(\"GET\", \"/api/sessions/session_0/laps/\" .. "
                             "(n % "
                          << kLoadLaps << " + 1) .. \"/telemetry\")\nend\n";
    idle = resident_mib();
    std::thread lists(
        [&] { (void)run_wrk(fx.server->port(), 1, 40, seconds, "/api/sessions?limit=200"); });
    (void)run_wrk(fx.server->port(), 3, 160, seconds, kLapTarget, script.string());
    lists.join();
    loaded = resident_mib();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    after = resident_mib();
  }
  state.counters["rss_idle_mib"] = idle;
  state.counters["rss_loaded_mib"] = loaded;
  state.counters["rss_after_mib"] = after;
  state.counters["kept_after_mib"] = after - idle;
}
BENCHMARK(BM_ResidentAfterLoad)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionList(benchmark::State& state) {
  auto& fx = fixture();
  const std::string target =
      state.range(0) ? "/api/sessions?limit=200&hide_empty=true" : "/api/sessions?limit=200";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = get(fx, target);
    benchmark::DoNotOptimize(r);
  }
  const double per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["sessions_in_store"] = kSessions;
  state.counters["vs_query"] = per_call / fx.list_query_seconds;
}
BENCHMARK(BM_SessionList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct IdleCost {
  double cpu_percent = 0;  // of one core
  double wakeups_per_s = 0;
};

// What this process spends over `window` while `idle` keeps something waiting.
template <class Start>
IdleCost idle_cost(std::chrono::milliseconds window, Start start) {
  auto waiting = start();
  const double cpu0 = pf_bench::process_cpu_seconds();
  const double sleeps0 = pf_bench::process_sleeps();
  std::this_thread::sleep_for(window);
  const double cpu = pf_bench::process_cpu_seconds() - cpu0;
  const double sleeps = pf_bench::process_sleeps() - sleeps0 - 1;  // this thread's own sleep
  const double seconds = std::chrono::duration<double>(window).count();
  waiting.reset();
  return {cpu / seconds * 100.0, std::max(0.0, sleeps) / seconds};
}

// A thread blocked on a condition variable until it is told to end: the least any waiting
// listener can cost.
struct BareWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread thread{[this] {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return done; });
  }};
  ~BareWaiter() {
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_one();
    thread.join();
  }
};

// A loop that looks for a stop request 20 times a second, as the listener once did.
struct PollingWaiter {
  std::atomic<bool> done{false};
  std::thread thread{[this] {
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }};
  ~PollingWaiter() {
    done = true;
    thread.join();
  }
};

// The local API switched on with nobody asking (target: under 0.2 % of one core), against a bare
// waiting thread and a 20 Hz polling loop measured in the same run.
void BM_IdleListener(benchmark::State& state) {
  const auto window = std::chrono::milliseconds(state.range(0));
  IdleCost server, bare, polling;
  for (auto _ : state) {
    bare = idle_cost(window, [] { return std::make_unique<BareWaiter>(); });
    polling = idle_cost(window, [] { return std::make_unique<PollingWaiter>(); });
    server = idle_cost(window, [] {
      auto bound = pacefold::LocalApiServer::bind(pacefold::ApiState{}, 0);
      if (!bound) std::exit(1);
      (*bound)->serve_in_background();
      // Let the workers and the listener reach their waits before measuring.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return std::move(*bound);
    });
  }
  state.counters["cpu_percent"] = server.cpu_percent;
  state.counters["wakeups_per_s"] = server.wakeups_per_s;
  state.counters["bare_cpu_percent"] = bare.cpu_percent;
  state.counters["bare_wakeups_per_s"] = bare.wakeups_per_s;
  state.counters["poll20hz_cpu_percent"] = polling.cpu_percent;
  state.counters["poll20hz_wakeups_per_s"] = polling.wakeups_per_s;
  // Against the bare waiter, with a floor of one wake-up so that two idle waits compare as 1.
  state.counters["wakeups_vs_bare"] = (server.wakeups_per_s + 1) / (bare.wakeups_per_s + 1);
  state.counters["cpu_vs_target"] = server.cpu_percent / 0.2;
}
BENCHMARK(BM_IdleListener)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peak resident size of this process since the last reset, in MiB.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts the peak over from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `clients` GETs of `target` at once, each on its own connection read to the end; the bytes
// each received.
std::vector<std::size_t> concurrent_gets(std::uint16_t port, const std::string& target,
                                         int clients) {
  std::vector<std::size_t> received(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
      }
      const std::string request = "GET " + target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nConnection: close\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[64 * 1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        received[static_cast<std::size_t>(c)] += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  return received;
}

// Eight clients at once on the largest files the store accepts (extended.bin of two days at one
// sample a second; standings.bin of 12,400 snapshots of 256 cars, 3.17 million entries, near
// the 64 MiB it may inflate to): the peak resident size they cause (target: under 200 MiB),
// against the peak that the same eight clients cause on the fixture's small files of the same
// kind, measured in the same run.
void BM_LargestFilesPeakResident(benchmark::State& state) {
  auto& fx = fixture();
  const bool standings = state.range(0) == 1;
  const auto root = fx.folder / "telemetry";
  const std::string id = standings ? "largest_standings" : "largest_extended";
  const std::string route = standings ? "/standings" : "/extended";
  {
    std::uint32_t seed = 7;
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    if (standings) {
      activity_store::StandingsData data;
      data.snapshots.resize(12'400);
      float t = 0;
      for (auto& snap : data.snapshots) {
        snap.sessionTime = t += 1.0f;
        snap.entries.resize(256);
        for (std::size_t i = 0; i < 256; ++i) {
          auto& e = snap.entries[i];
          e.carIdx = static_cast<std::uint8_t>(i);
          e.position = static_cast<std::uint8_t>(i + 1);
          e.lapsCompleted = static_cast<std::uint16_t>(t / 90);
          e.lastLapTimeMs = 90'000 + noise() % 5'000;
          e.gapToLeaderMs = static_cast<std::int32_t>(i * 1'000 + noise() % 500);
          e.trackPct = static_cast<std::uint16_t>(noise());
        }
      }
      (void)activity_store::write_standings_file(root, id, data);
    } else {
      std::vector<activity_store::ExtendedSample> samples(activity_store::kMaxSessionRecords);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        auto& s = samples[i];
        s.sessionTime = static_cast<float>(i);
        s.lap = static_cast<std::uint16_t>(i / 90);
        for (auto& v : s.tireTemps) v = static_cast<std::uint8_t>(80 + noise() % 20);
        for (auto& v : s.tirePressures) v = static_cast<std::uint16_t>(1700 + noise() % 200);
        s.fuelDl = static_cast<std::uint16_t>(1000 - i / 200);
        s.brakeBias = 110;
      }
      (void)activity_store::write_extended_file(root, id, samples);
    }
  }
  ::malloc_trim(0);  // the files' records, written above, are not the server's
  const std::string small = "/api/sessions/session_0" + route;
  const std::string large = "/api/sessions/" + id + route;
  double idle = 0, reference = 0, peak = 0, lifetime = 0;
  std::size_t small_bytes = 0, large_bytes = 0;
  for (auto _ : state) {
    (void)concurrent_gets(fx.server->port(), small, 1);  // the workers' first touch
    idle = resident_mib();
    lifetime = peak_mib();
    reset_peak();
    for (std::size_t n : concurrent_gets(fx.server->port(), small, 8)) small_bytes += n;
    reference = peak_mib();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the server trims once quiet
    reset_peak();
    for (std::size_t n : concurrent_gets(fx.server->port(), large, 8)) large_bytes += n;
    peak = peak_mib();
  }
  state.counters["rss_idle_mib"] = idle;
  state.counters["peak_before_mib"] = lifetime;
  state.counters["peak_small_mib"] = reference;
  state.counters["peak_largest_mib"] = peak;
  state.counters["peak_vs_small"] = reference > 0 ? peak / reference : 0;
  state.counters["largest_reply_mib"] = static_cast<double>(large_bytes) / 8 / (1 << 20);
  state.counters["small_reply_kib"] = static_cast<double>(small_bytes) / 8 / 1024;
}
BENCHMARK(BM_LargestFilesPeakResident)
    ->ArgName("standings")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
