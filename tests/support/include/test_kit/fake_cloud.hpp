// A stand-in for the cloud service on 127.0.0.1: every tRPC procedure, the telemetry upload and
// the two sign-in routes the client calls, with the service's reply shapes. It checks the bearer
// token and the headers each route needs, keeps what it received (bodies and blobs byte for byte)
// and misbehaves on demand: any status with any body, a reply that never comes, a slow reply, a
// malformed or truncated body, a dropped connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <utility>
#include <vector>

namespace test_kit {

struct FakeCloudOptions {
  std::string token = "pf-fake-bearer-7f3a9c2e51d84b60a1c7e9f2";
  std::string one_time_token = "pf-one-time-5b2e8d1f";
  std::string expires_at = "2030-01-01T00:00:00.000Z";
  // The signed-in user's role in the sign-in replies ("admin" shows administrators' settings).
  std::string role = "user";
  // Off for benchmarks: requests are not kept (what the service holds still is).
  bool record_requests = true;
};

// One received request as it arrived.
struct CloudRequest {
  std::string method;
  std::string path;
  std::string target;                               // path and query as sent
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> input;  // a query's decoded "input" parameter
  struct FilePart {
    std::string content;
    std::string file_name;
    std::string content_type;
  };
  std::map<std::string, FilePart> parts;  // multipart fields by name
  // The header's value, or nothing (first one when repeated).
  std::optional<std::string> header(std::string_view name) const;
  // The parsed body (mutations) or input (queries).
  support::json::Value json() const;
};

// How the next requests to a route are answered instead of normally.
struct Misbehaviour {
  enum class Kind { Reply, Silent, Slow, Malformed, Truncated, Dropped, Held, Lost };
  Kind kind = Kind::Reply;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{};
  // Sent with a Reply.
  std::vector<std::pair<std::string, std::string>> headers;

  // Any status with any body (also a success with a body of the test's choice).
  static Misbehaviour reply(int status, std::string body,
                            std::string content_type = "application/json");
  // Accepts and never answers (until the fake cloud goes away).
  static Misbehaviour silent();
  // Answers normally after `delay`.
  static Misbehaviour slow(std::chrono::milliseconds delay);
  // A success status whose body is not JSON.
  static Misbehaviour malformed();
  // A success status whose body stops halfway (declared length not reached).
  static Misbehaviour truncated();
  // Closes the connection without any reply.
  static Misbehaviour dropped();
  // Does what the request asks (a session is created, a batch's laps kept), then closes the
  // connection without any reply: the caller never learns that it went through.
  static Misbehaviour lost();
  // 429 Too Many Requests with a Retry-After header of the given value.
  static Misbehaviour too_many(std::string retry_after, int status = 429);
  // Does what the request asks (a batch's laps are kept) but holds the answer until
  // FakeCloud::release_held; a cloud that goes away first drops the connection instead, so the
  // caller never learns that its request went through.
  static Misbehaviour held();
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }
  const FakeCloudOptions& options() const { return options_; }
  const std::string& token() const { return options_.token; }
  // The exchange route for the one-time token.
  std::string exchange_url() const { return origin_ + "/api/auth/cross-domain/exchange"; }

  // The next `times` requests to `path` ("*": any route) misbehave; times < 0: all of them.
  void misbehave(std::string path, Misbehaviour how, int times = 1);
  void behave();
  // Requests waiting now without an answer (held or silent).
  std::size_t waiting() const;
  // Lets every held answer go (requests held later wait for the next call).
  void release_held();
  // Drops the connection of every held request: their answers are lost.
  void drop_held();

  std::vector<CloudRequest> requests() const;
  std::vector<CloudRequest> requests_to(std::string_view path) const;

  // What the service holds.
  std::vector<std::string> session_ids() const;
  std::optional<support::json::Value> session_input(std::string_view id) const;
  std::vector<support::json::Value> laps(std::string_view id) const;
  // How many entries the session holds per lap number.
  std::map<int, int> lap_counts(std::string_view id) const;
  std::optional<std::string> blob(std::string_view id, int lap) const;
  std::vector<support::json::Value> updates(std::string_view id) const;
  std::optional<support::json::Value> session_map(std::string_view id) const;
  std::optional<support::json::Value> grid(std::string_view id) const;
  // Submitted track maps in arrival order.
  std::vector<support::json::Value> track_maps() const;
  // A session the service already holds (as if created earlier); returns its id.
  std::string add_session();
  // The service loses the session with everything it held for it (its laps, blobs, updates,
  // maps and grid): later calls naming it answer 404 NOT_FOUND.
  void lose_session(std::string_view id);
  // getTrackMap answers this value under /result/data/json for every track (default null).
  void set_track_map_reply(support::json::Value j);
  void set_session_map(std::string id, support::json::Value j);

  struct State;

 private:
  FakeCloudOptions options_;
  std::string origin_;
  std::shared_ptr<State> state_;
};

}  // namespace test_kit
