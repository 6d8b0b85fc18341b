// A real local API server on an ephemeral loopback port over a real database file and
// telemetry folder, written with the store's own writers, and a real HTTP client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <activity_store/db/database.hpp>
#include <activity_store/telemetry_file/layout.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <pacefold/local_server/local_api.hpp>
#include <platform/socket.hpp>
#include <string>
#include <test_kit/temp_dir.hpp>

namespace pacefold::testing {

// A folder of this test process alone, removed at the end.
struct TempFolder : test_kit::TempDir {
  TempFolder() : test_kit::TempDir("pf_local_api") {}
};

// The system's text for a port that is taken, as a bind failure carries it.
inline std::string address_in_use_text() {
#ifdef _WIN32
  return platform::net::error_text(10048);  // WSAEADDRINUSE
#else
  return "Address already in use";
#endif
}

// activities.db and telemetry/ in a temp folder, as the recorder leaves them.
struct TestStore {
  TempFolder folder;
  std::filesystem::path telemetry = folder.path() / "telemetry";
  std::shared_ptr<activity_store::Database> db;

  TestStore() {
    std::filesystem::create_directories(telemetry);
    activity_store::DbOpenOptions options;
    options.telemetry.root =
        [root = telemetry]() -> std::expected<std::filesystem::path, activity_store::StoreError> {
      return root;
    };
    auto opened = activity_store::open_activity_db_at(
        folder.path() / "activities.db", activity_store::ActivitySource::Hangar, options);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    db = std::make_shared<activity_store::Database>(std::move(*opened));
  }

  ApiState state() const {
    return ApiState{[db = db] { return db; }};
  }

  void write_lap(std::string_view session, std::int32_t lap,
                 const std::vector<activity_store::TelemetrySample>& samples) const {
    // A lap file's row belongs to a session row.
    auto existing = db->get_session(session);
    ASSERT_TRUE(existing.has_value());
    if (!*existing) {
      activity_store::RaceSession s;
      s.id = std::string(session);
      s.trackName = "Spa";
      s.sessionType = "practice";
      s.startedAt = "2026-01-01T10:00:00+00:00";
      ASSERT_TRUE(db->upsert_session(s));
    }
    std::filesystem::create_directories(telemetry / std::string(session));
    auto written = activity_store::write_imported_lap(*db, telemetry, session, lap, samples, 60);
    ASSERT_TRUE(written.has_value()) << written.error().text();
  }
};

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Options for tests of what replies hold, not of the server's bounds: a reader starved on a busy
// machine is not dropped for it, nor a large reply that a starved server makes slowly (the
// summary of the largest extended file took over two minutes under Wine on two loaded cores).
inline LocalApiOptions patient_options() {
  LocalApiOptions options;
  options.write_timeout = std::chrono::seconds(60);
  options.reply_deadline = std::chrono::minutes(10);
  return options;
}

// A server that serves until the test ends.
class ApiServer {
 public:
  explicit ApiServer(ApiState state, LocalApiOptions options = {}) {
    auto bound = LocalApiServer::bind(std::move(state), 0, std::move(options));
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error());
    server_ = std::move(*bound);
    server_->serve_in_background();
  }
  ~ApiServer() { server_->stop(); }

  std::uint16_t port() const { return server_->port(); }
  LocalApiServer& server() { return *server_; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_url_encode(false);  // targets go out exactly as a test writes them
    // Bounds for a broken server only: a large reply made on a busy machine may pause longer
    // than any quiet-machine figure (a summary of the largest extended file checks the whole
    // file before its first byte, over a minute under Wine on two loaded cores).
    c.set_connection_timeout(60, 0);
    c.set_read_timeout(600, 0);
    return c;
  }

  Reply get(const std::string& target, const httplib::Headers& headers = {}) const {
    auto c = client();
    return to_reply(c.Get(target.c_str(), headers));
  }
  Reply head(const std::string& target) const {
    auto c = client();
    return to_reply(c.Head(target.c_str()));
  }
  Reply options(const std::string& target, const httplib::Headers& headers = {}) const {
    auto c = client();
    return to_reply(c.Options(target.c_str(), headers));
  }
  Reply post(const std::string& target, const std::string& body = {}) const {
    auto c = client();
    return to_reply(c.Post(target.c_str(), body, "text/plain"));
  }

  // One request written byte for byte; the whole answer as received.
  std::string raw(const std::string& request) const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port()}, ec);
    if (ec) return {};
    asio::write(socket, asio::buffer(request), ec);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), ec);  // to the server's close
    return answer;
  }

 private:
  static Reply to_reply(const httplib::Result& result) {
    Reply r;
    if (!result) {
      ADD_FAILURE() << "request failed: " << httplib::to_string(result.error());
      return r;
    }
    r.status = result->status;
    r.body = result->body;
    r.headers = result->headers;
    return r;
  }

  std::unique_ptr<LocalApiServer> server_;
};

}  // namespace pacefold::testing
