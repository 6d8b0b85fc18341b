/*
 * Runs a local HTTP server that answers like the cloud service and keeps what it was sent, so
 * tests can check it. Each request is copied, recorded if the options ask for it, and then either
 * meets a scripted misbehaviour or goes to serve, which routes by path and updates the stored
 * sessions, laps and files. The server's threads and the test's thread share one State, guarded by
 * its mutex; a condition variable wakes requests that are kept waiting. The destructor must wake
 * those, stop the server and cut open connections before it joins the thread.
 */
#include "test_kit/fake_cloud.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fake_cloud/connections.hpp"

namespace test_kit {

using support::json::Value;

namespace {

// One planned misbehaviour. The path must match exactly, or be "*" for any path.
struct Scripted {
  std::string path;
  Misbehaviour how;
  int left;  // < 0: forever
};

std::string trpc_ok(Value j) {
  // Wraps the value as {"result":{"data":{"json": ...}}}, the envelope in which the tRPC calls
  // answer.
  Value data = Value::object();
  data.set("json", std::move(j));
  Value result = Value::object();
  result.set("data", std::move(data));
  Value root = Value::object();
  root.set("result", std::move(result));
  return support::json::to_json(root);
}

std::string trpc_error(int status, std::string_view code, std::string_view message) {
  // The message goes through to_json, which quotes and escapes it; the code is pasted in as it is,
  // so it must not need escaping. Doubled braces are fmt's way to print one.
  return fmt::format(
      R"({{"error":{{"json":{{"message":{},"code":-32000,"data":{{"code":"{}","httpStatus":{}}}}}}}}})",
      support::json::to_json(Value(message)), code, status);
}

// Shuts the accepted socket of this request down, so the client sees the connection drop without
// any reply (the server's Request carries no socket; the ports identify it).
void drop_connection(const httplib::Request& req) {
  fake_cloud::shut_down_connections(req.local_port, req.remote_port);
}

}  // namespace

std::optional<std::string> CloudRequest::header(std::string_view name) const {
  // Names are stored in lower case by handle, so the name asked for must be lower case too.
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Value CloudRequest::json() const {
  // The input of a query wins over the body. Text that does not parse gives a default Value, not
  // an error.
  auto v = support::json::parse(input ? *input : body);
  return v ? std::move(*v) : Value();
}

Misbehaviour Misbehaviour::reply(int status, std::string body, std::string content_type) {
  Misbehaviour m;
  m.kind = Kind::Reply;
  m.status = status;
  m.body = std::move(body);
  m.content_type = std::move(content_type);
  return m;
}
Misbehaviour Misbehaviour::silent() {
  Misbehaviour m;
  m.kind = Kind::Silent;
  return m;
}
Misbehaviour Misbehaviour::slow(std::chrono::milliseconds delay) {
  Misbehaviour m;
  m.kind = Kind::Slow;
  m.delay = delay;
  return m;
}
Misbehaviour Misbehaviour::malformed() {
  Misbehaviour m;
  m.kind = Kind::Malformed;
  return m;
}
Misbehaviour Misbehaviour::truncated() {
  Misbehaviour m;
  m.kind = Kind::Truncated;
  return m;
}
Misbehaviour Misbehaviour::dropped() {
  Misbehaviour m;
  m.kind = Kind::Dropped;
  return m;
}
Misbehaviour Misbehaviour::lost() {
  Misbehaviour m;
  m.kind = Kind::Lost;
  return m;
}
Misbehaviour Misbehaviour::too_many(std::string retry_after, int status) {
  // An ordinary scripted reply with a tRPC error body and one extra header, so handle needs no
  // case of its own for it.
  Misbehaviour m = reply(status, trpc_error(status, "TOO_MANY_REQUESTS", "Slow down"));
  m.headers.emplace_back("Retry-After", std::move(retry_after));
  return m;
}
Misbehaviour Misbehaviour::held() {
  Misbehaviour m;
  m.kind = Kind::Held;
  return m;
}

struct FakeCloud::State {
  FakeCloudOptions options;
  std::string origin;
  int port = 0;
  httplib::Server server;
  std::thread thread;

  // Guards the data members below. The options, origin and port are set before the server thread
  // starts and are just read afterwards, so they are used without it.
  mutable std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  // Requests now blocked as silent or held; slow ones are not counted.
  std::size_t waiting = 0;
  // Moved on by release_held and drop_held; a held request waits for it to move.
  std::uint64_t release_round = 0;
  std::uint64_t drop_round = 0;
  std::vector<CloudRequest> requests;
  std::deque<Scripted> scripted;
  std::uint64_t next_id = 1;
  // Session ids in the order of creation. Whatever adds to or erases from sessions has to do the
  // same here.
  std::vector<std::string> session_order;
  std::map<std::string, Value, std::less<>> sessions;
  std::map<std::string, std::vector<Value>, std::less<>> laps;
  std::map<std::string, std::string, std::less<>> blobs;  // "<id>/<lap>"
  std::map<std::string, std::vector<Value>, std::less<>> updates;
  std::map<std::string, Value, std::less<>> session_maps;
  std::map<std::string, Value, std::less<>> grids;
  std::vector<Value> track_maps;
  Value track_map_reply;

  // The entry added first wins among those that match. A count of 2 serves two requests and is
  // then erased; a negative count stays until behave clears it.
  std::optional<Misbehaviour> take_scripted(const std::string& path) {
    std::lock_guard lock(m);
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      if (it->path != path && it->path != "*") continue;
      // Copied before the erase below, which would destroy the entry.
      Misbehaviour how = it->how;
      if (it->left > 0 && --it->left == 0) scripted.erase(it);
      return how;
    }
    return std::nullopt;
  }

  // Callers hold m, as the counter is shared. The first id is cs00000000000001.
  std::string new_id() { return fmt::format("cs{:014}", next_id++); }

  void handle(const httplib::Request& req, httplib::Response& res) {
    CloudRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // HTTP header names ignore case, so they are folded once here and later lookups can compare
      // plainly.
      std::string key = k;
      std::ranges::transform(key, key.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.headers.emplace(std::move(key), v);
    }
    r.body = req.body;
    if (req.has_param("input")) r.input = req.get_param_value("input");
    for (const auto& [name, file] : req.files) {
      r.parts[name] = {file.content, file.filename, file.content_type};
    }
    // Recorded before any misbehaviour, so a test also sees the requests that were dropped or
    // never answered.
    if (options.record_requests) {
      std::lock_guard lock(m);
      requests.push_back(r);
    }

    if (auto how = take_scripted(req.path)) {
      switch (how->kind) {
        case Misbehaviour::Kind::Reply:
          res.status = how->status;
          for (const auto& [name, value] : how->headers) res.set_header(name, value);
          res.set_content(how->body, how->content_type.c_str());
          return;
        case Misbehaviour::Kind::Lost:
          // The request takes full effect and just the reply is lost, so the client cannot tell
          // whether its call worked. This is the case that shows whether a retry stores things
          // twice.
          serve(r, res);
          drop_connection(req);
          return;
        case Misbehaviour::Kind::Silent: {
          std::unique_lock lock(m);
          ++waiting;
          // Waiting gives up the lock, so other requests go on meanwhile. Nothing but the server's
          // stop ends this wait.
          cv.wait(lock, [&] { return stopping; });
          --waiting;
          drop_connection(req);
          return;
        }
        case Misbehaviour::Kind::Held: {
          // Served before m is taken, because serve locks m itself. The effects are therefore
          // visible to the test while the reply is still held back.
          serve(r, res);
          std::unique_lock lock(m);
          ++waiting;
          // The numbers are noted at the start of the wait and compared later. If release_round is
          // 3 now, release_held makes it 4 and this request goes on, while one that arrives
          // afterwards notes 4 and waits for the next release. A plain flag would let later
          // requests through as well.
          const std::uint64_t released = release_round;
          const std::uint64_t dropped = drop_round;
          cv.wait(lock,
                  [&] { return stopping || release_round != released || drop_round != dropped; });
          --waiting;
          // A drop or the server's stop cuts the connection; a release lets the prepared reply go
          // out, even if a drop came at the same time.
          if (release_round == released) drop_connection(req);
          return;
        }
        case Misbehaviour::Kind::Slow: {
          std::unique_lock lock(m);
          // After the delay the break leads to the normal serve below. A stop of the server ends
          // the delay early, so the destructor need not sit it out.
          cv.wait_for(lock, how->delay, [&] { return stopping; });
          break;
        }
        case Misbehaviour::Kind::Malformed:
          res.status = 200;
          // The HTTP reply is complete and its length is right; it is the JSON inside that breaks
          // off.
          res.set_content(R"({"result":{"data":{"json":{"id":)", "application/json");
          return;
        case Misbehaviour::Kind::Truncated: {
          res.status = 200;
          auto full = std::make_shared<std::string>(trpc_ok(Value::object()));
          // The provider runs after this function has returned, so it shares ownership of the
          // text. It declares the full size, sends half and reports failure, so the client gets a
          // body shorter than promised.
          res.set_content_provider(full->size(), "application/json",
                                   [full](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(full->data(), full->size() / 2);
                                     return false;  // the declared length is never reached
                                   });
          return;
        }
        case Misbehaviour::Kind::Dropped:
          // Nothing is served first, so unlike a lost reply this leaves the stored data unchanged.
          drop_connection(req);
          return;
      }
    }
    serve(r, res);
  }

  void send(httplib::Response& res, int status, std::string body) {
    res.status = status;
    res.set_content(std::move(body), "application/json");
  }

  bool bearer_ok(const CloudRequest& r) const {
    // A missing header compares unequal to any text, so it fails like a wrong token.
    return r.header("authorization") == "Bearer " + options.token;
  }

  // The checks of a tRPC call; false after answering the failure.
  bool checked(const CloudRequest& r, httplib::Response& res, bool needs_auth, bool mutation) {
    // The first failing check decides the answer: a call without the source header gets 400 even
    // if its token is wrong as well.
    if (r.header("x-trpc-source") != "desktop-pacefold") {
      send(res, 400, trpc_error(400, "BAD_REQUEST", "missing x-trpc-source"));
      return false;
    }
    if (needs_auth && !bearer_ok(r)) {
      send(res, 401, trpc_error(401, "UNAUTHORIZED", "UNAUTHORIZED"));
      return false;
    }
    if (mutation) {
      if (r.method != "POST") {
        send(res, 405, trpc_error(405, "METHOD_NOT_SUPPORTED", "mutations are POST"));
        return false;
      }
      // Compared as a whole, so a type with an added charset gets 415 too.
      if (r.header("content-type") != "application/json") {
        send(res, 415, trpc_error(415, "UNSUPPORTED_MEDIA_TYPE", "expected application/json"));
        return false;
      }
    } else if (r.method != "GET" || !r.input) {
      send(res, 400, trpc_error(400, "BAD_REQUEST", "queries are GET with input"));
      return false;
    }
    return true;
  }

  // {"json": object}'s object, or nothing after answering 400.
  std::optional<Value> input_of(const CloudRequest& r, httplib::Response& res) {
    Value v = r.json();
    // The input must hold "json" and nothing else; {"json": {}, "meta": {}} is refused.
    const Value* j = v.is_object() && v.size() == 1 ? v.find("json") : nullptr;
    if (j == nullptr || !j->is_object()) {
      send(res, 400, trpc_error(400, "BAD_REQUEST", "expected {\"json\": {...}}"));
      return std::nullopt;
    }
    return *j;
  }

  static std::string text_of(const Value& o, std::string_view key) {
    // A missing key and a value that is not a string both give the empty text, so callers test for
    // empty alone.
    const Value* v = o.find(key);
    return v != nullptr && v->is_string() ? *v->as_string() : std::string();
  }

  // The session id of an input that must name a known session; nothing after answering 404.
  std::optional<std::string> known_session(const Value& in, httplib::Response& res) {
    std::string id = text_of(in, "sessionId");
    // Locks m for the look-up and gives it back on return, so callers must not hold it when they
    // call and have to take it themselves afterwards.
    std::lock_guard lock(m);
    if (!sessions.contains(id)) {
      send(res, 404, trpc_error(404, "NOT_FOUND", "Session not found"));
      return std::nullopt;
    }
    return id;
  }

  Value user() const {
    Value u = Value::object();
    u.set("email", Value("driver@example.com"));
    u.set("id", Value("user-1"));
    u.set("image", Value());
    u.set("name", Value("Test Driver"));
    u.set("role", Value(options.role));
    return u;
  }

  // Entered without the lock; each branch takes m when it touches shared data. The queries are
  // answered first, since all that follows the later check is treated as a mutation.
  void serve(const CloudRequest& r, httplib::Response& res) {
    const std::string& p = r.path;
    if (p == "/api/auth/get-session") {
      if (!bearer_ok(r)) return send(res, 401, R"({"error":"Invalid session token"})");
      Value session = Value::object();
      session.set("expiresAt", Value(options.expires_at));
      session.set("token", Value(options.token));
      Value root = Value::object();
      root.set("session", std::move(session));
      root.set("user", user());
      return send(res, 200, support::json::to_json(root));
    }
    if (p == "/api/auth/cross-domain/exchange") {
      Value body = r.json();
      // The order of the tests matters: find is used once the body is known to be an object, and
      // its result is followed once it is known not to be null.
      if (r.header("content-type") != "application/json" || !body.is_object() ||
          body.find("token") == nullptr || *body.find("token") != Value(options.one_time_token)) {
        return send(res, 401, R"({"error":"Invalid one-time token"})");
      }
      Value root = Value::object();
      root.set("expiresAt", Value(options.expires_at));
      root.set("sessionToken", Value(options.token));
      root.set("user", user());
      return send(res, 200, support::json::to_json(root));
    }
    if (p == "/api/upload/telemetry") return upload(r, res);

    constexpr std::string_view kTrpc = "/api/trpc/";
    if (!p.starts_with(kTrpc)) return send(res, 404, R"({"error":"no such route"})");
    const std::string procedure = p.substr(kTrpc.size());
    if (procedure == "telemetry.getSessionMap") {
      // This query makes its own check and asks for neither the source header nor a token. An id
      // without a map still gets 200, with a default Value as the result.
      if (r.method != "GET" || !r.input) return send(res, 400, trpc_error(400, "BAD_REQUEST", ""));
      Value in = r.json();
      const Value* j = in.find("json");
      std::string id = j != nullptr ? text_of(*j, "sessionId") : std::string();
      std::lock_guard lock(m);
      auto it = session_maps.find(id);
      return send(res, 200, trpc_ok(it == session_maps.end() ? Value() : it->second));
    }
    if (procedure == "telemetry.getVehicleLookup") {
      // Needs no token, and the list of vehicles is always empty.
      if (!checked(r, res, false, false)) return;
      Value table = Value::object();
      table.set("vehicles", Value::array());
      return send(res, 200, trpc_ok(std::move(table)));
    }
    if (procedure == "telemetry.getTrackMap") {
      if (!checked(r, res, true, false)) return;
      std::lock_guard lock(m);
      return send(res, 200, trpc_ok(track_map_reply));
    }
    // From here on a call must be an authorized POST with a JSON body, even if its procedure is
    // unknown: a bad token gives 401 before the name is looked at.
    if (!checked(r, res, true, true)) return;
    auto in = input_of(r, res);
    if (!in) return;
    if (procedure == "telemetry.createSession") {
      // startedAt must be a text that is not empty; for trackName it is enough to be present.
      if (text_of(*in, "startedAt").empty() || in->find("trackName") == nullptr) {
        return send(res, 400, trpc_error(400, "BAD_REQUEST", "startedAt and trackName required"));
      }
      std::lock_guard lock(m);
      std::string id = new_id();
      sessions[id] = *in;
      session_order.push_back(id);
      Value reply = Value::object();
      reply.set("id", Value(id));
      return send(res, 200, trpc_ok(std::move(reply)));
    }
    if (procedure == "telemetry.submitTrackMap") {
      std::lock_guard lock(m);
      track_maps.push_back(*in);
      return send(res, 200, trpc_ok(Value(true)));
    }
    if (procedure == "telemetry.deleteSession") {
      auto id = known_session(*in, res);
      if (!id) return;
      std::lock_guard lock(m);
      // Only the session and its place in the order go. Laps, updates and files stored for it stay
      // readable for the test, unlike after lose_session.
      sessions.erase(*id);
      std::erase(session_order, *id);
      return send(res, 200, trpc_ok(Value(true)));
    }
    // All procedures below work on a known session, so an unknown procedure also needs a valid
    // sessionId to reach its own 404.
    auto id = known_session(*in, res);
    if (!id) return;
    std::lock_guard lock(m);
    if (procedure == "telemetry.addLapsBatch") {
      const Value* list = in->find("laps");
      if (list == nullptr || !list->is_array()) {
        return send(res, 400, trpc_error(400, "BAD_REQUEST", "laps required"));
      }
      // Laps are appended without looking for duplicates, so a batch sent twice is stored twice
      // and lap_counts can show it.
      for (const auto& lap : *list->as_array()) laps[*id].push_back(lap);
      Value reply = Value::object();
      reply.set("count", Value(list->size()));
      return send(res, 200, trpc_ok(std::move(reply)));
    }
    if (procedure == "telemetry.updateSession") {
      updates[*id].push_back(*in);
      return send(res, 200, trpc_ok(Value(true)));
    }
    if (procedure == "telemetry.submitSessionMap") {
      // The whole input is kept, sessionId included, and a later map replaces the earlier one;
      // getSessionMap returns it in this form.
      session_maps[*id] = *in;
      return send(res, 200, trpc_ok(Value(true)));
    }
    if (procedure == "telemetry.uploadSessionGrid" || procedure == "telemetry.uploadIncidents") {
      // Incidents are accepted but not stored; a grid replaces the one before it.
      if (procedure == "telemetry.uploadSessionGrid") grids[*id] = *in;
      return send(res, 200, trpc_ok(Value(true)));
    }
    send(res, 404, trpc_error(404, "NOT_FOUND", "No procedure " + procedure));
  }

  void upload(const CloudRequest& r, httplib::Response& res) {
    // The upload is a plain HTTP route, so its errors have the short {"error": ...} form and not
    // the tRPC envelope.
    if (r.header("x-trpc-source") != "desktop-pacefold") {
      return send(res, 400, R"({"error":"missing x-trpc-source"})");
    }
    if (!bearer_ok(r)) return send(res, 401, R"({"error":"Unauthorized"})");
    if (!r.header("content-length")) return send(res, 411, R"({"error":"length required"})");
    // The pointer leads into r.parts and is valid as long as the request copy; null means that the
    // part was not sent.
    auto field = [&](const char* name) -> const CloudRequest::FilePart* {
      auto it = r.parts.find(name);
      return it == r.parts.end() ? nullptr : &it->second;
    };
    const auto* sid = field("sessionId");
    const auto* lap = field("lapNumber");
    const auto* file = field("file");
    if (sid == nullptr || lap == nullptr || file == nullptr || file->file_name.empty() ||
        file->content_type != "application/octet-stream") {
      return send(res, 400, R"({"error":"sessionId, lapNumber and file required"})");
    }
    std::lock_guard lock(m);
    if (!sessions.contains(sid->content)) return send(res, 404, R"({"error":"Session not found"})");
    // The lap number stays the text that was sent, giving keys such as cs00000000000001/3. Sending
    // the same lap again replaces its file.
    blobs[sid->content + "/" + lap->content] = file->content;
    Value reply = Value::object();
    reply.set("size", Value(file->content.size()));
    reply.set("url", Value(fmt::format("{}/blobs/{}/{}", origin, sid->content, file->file_name)));
    send(res, 200, support::json::to_json(reply));
  }
};

FakeCloud::FakeCloud(FakeCloudOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->options = options_;
  // A plain pointer on purpose: the server lives inside the State, so a shared_ptr in its handler
  // would keep the State alive forever. The destructor joins the thread before the State can go.
  auto* s = state_.get();
  auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
  // One handler takes every GET and POST path, so unknown routes are recorded and can misbehave as
  // well.
  state_->server.Get(".*", handler);
  state_->server.Post(".*", handler);
  // 64 MiB, the largest request body the server accepts.
  state_->server.set_payload_max_length(64u << 20);
  // A request that a busy machine sends slowly is read whole, as the real cloud reads it: the
  // library's 5-s default would close the connection under it and fail the client's call.
  state_->server.set_read_timeout(60, 0);
  state_->server.set_write_timeout(60, 0);
  // The system picks a free loopback port, so several fake clouds can run at once. Binding before
  // the thread starts makes the address known to the State before the first request is handled.
  const int port = state_->server.bind_to_any_port("127.0.0.1");
  state_->port = port;
  origin_ = fmt::format("http://127.0.0.1:{}", port);
  state_->origin = origin_;
  state_->thread = std::thread([s] { s->server.listen_after_bind(); });
  // Connections wait in the backlog until the loop accepts them, but a stop before the loop runs
  // would be lost: wait for it.
  while (!state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
  {
    // Set under the lock, or a request could test the flag, miss the notification and then sleep
    // for good.
    std::lock_guard lock(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server.stop();
  // Kept-alive connections would hold the stop for their idle time-out.
  fake_cloud::shut_down_connections(state_->port);
  if (state_->thread.joinable()) state_->thread.join();
}

void FakeCloud::misbehave(std::string path, Misbehaviour how, int times) {
  std::lock_guard lock(state_->m);
  // Added at the end, so behaviours scripted earlier for the same path are used up first.
  state_->scripted.push_back({std::move(path), std::move(how), times});
}

void FakeCloud::behave() {
  std::lock_guard lock(state_->m);
  // Requests already blocked are not in this list, so they keep waiting for their release, drop or
  // stop.
  state_->scripted.clear();
}

std::size_t FakeCloud::waiting() const {
  // A test can poll this until its request has arrived. A release or drop made before that would
  // not count for the request.
  std::lock_guard lock(state_->m);
  return state_->waiting;
}

void FakeCloud::release_held() {
  {
    std::lock_guard lock(state_->m);
    ++state_->release_round;
  }
  state_->cv.notify_all();
}

void FakeCloud::drop_held() {
  {
    std::lock_guard lock(state_->m);
    ++state_->drop_round;
  }
  state_->cv.notify_all();
}

std::vector<CloudRequest> FakeCloud::requests() const {
  std::lock_guard lock(state_->m);
  // A copy made under the lock, so the test can read it while further requests come in.
  return state_->requests;
}

std::vector<CloudRequest> FakeCloud::requests_to(std::string_view path) const {
  std::vector<CloudRequest> out;
  // The loop runs over its own copy of the record, so moving entries out of it does not disturb
  // the stored ones.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FakeCloud::session_ids() const {
  std::lock_guard lock(state_->m);
  return state_->session_order;
}

std::optional<Value> FakeCloud::session_input(std::string_view id) const {
  std::lock_guard lock(state_->m);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

std::vector<Value> FakeCloud::laps(std::string_view id) const {
  std::lock_guard lock(state_->m);
  auto it = state_->laps.find(id);
  return it == state_->laps.end() ? std::vector<Value>{} : it->second;
}

std::map<int, int> FakeCloud::lap_counts(std::string_view id) const {
  std::map<int, int> counts;
  // laps takes the lock itself, so it must not be held here. Lap 3 stored twice gives the entry 3:
  // 2; laps without a whole lapNumber are skipped.
  for (const auto& lap : laps(id)) {
    const Value* n = lap.find("lapNumber");
    if (n != nullptr && n->as_i64()) ++counts[static_cast<int>(*n->as_i64())];
  }
  return counts;
}

std::optional<std::string> FakeCloud::blob(std::string_view id, int lap) const {
  std::lock_guard lock(state_->m);
  // Must build the same key as upload does.
  auto it = state_->blobs.find(fmt::format("{}/{}", id, lap));
  if (it == state_->blobs.end()) return std::nullopt;
  return it->second;
}

std::vector<Value> FakeCloud::updates(std::string_view id) const {
  std::lock_guard lock(state_->m);
  auto it = state_->updates.find(id);
  return it == state_->updates.end() ? std::vector<Value>{} : it->second;
}

std::optional<Value> FakeCloud::session_map(std::string_view id) const {
  std::lock_guard lock(state_->m);
  auto it = state_->session_maps.find(id);
  if (it == state_->session_maps.end()) return std::nullopt;
  return it->second;
}

std::optional<Value> FakeCloud::grid(std::string_view id) const {
  std::lock_guard lock(state_->m);
  auto it = state_->grids.find(id);
  if (it == state_->grids.end()) return std::nullopt;
  return it->second;
}

std::vector<Value> FakeCloud::track_maps() const {
  std::lock_guard lock(state_->m);
  return state_->track_maps;
}

std::string FakeCloud::add_session() {
  std::lock_guard lock(state_->m);
  // Creates a session without a request; its input is an empty object, and calls that name the id
  // are accepted from now on.
  std::string id = state_->new_id();
  state_->sessions[id] = Value::object();
  state_->session_order.push_back(id);
  return id;
}

void FakeCloud::lose_session(std::string_view id) {
  std::lock_guard lock(state_->m);
  // Forgets everything stored under the id, as if the cloud had lost it; later calls that need the
  // session get 404. A new per-session map in State needs a line here too.
  auto& s = *state_;
  if (auto it = s.sessions.find(id); it != s.sessions.end()) s.sessions.erase(it);
  std::erase(s.session_order, std::string(id));
  if (auto it = s.laps.find(id); it != s.laps.end()) s.laps.erase(it);
  if (auto it = s.updates.find(id); it != s.updates.end()) s.updates.erase(it);
  if (auto it = s.session_maps.find(id); it != s.session_maps.end()) s.session_maps.erase(it);
  if (auto it = s.grids.find(id); it != s.grids.end()) s.grids.erase(it);
  // The slash belongs to the prefix, so that an id does not also match a longer id that begins
  // with it.
  const std::string prefix = std::string(id) + "/";
  std::erase_if(s.blobs, [&](const auto& blob) { return blob.first.starts_with(prefix); });
}

void FakeCloud::set_track_map_reply(Value j) {
  std::lock_guard lock(state_->m);
  // Just the inner value: getTrackMap wraps it in the result envelope.
  state_->track_map_reply = std::move(j);
}

void FakeCloud::set_session_map(std::string id, Value j) {
  std::lock_guard lock(state_->m);
  // The id need not be a known session, as getSessionMap looks in this map alone.
  state_->session_maps[std::move(id)] = std::move(j);
}

}  // namespace test_kit
