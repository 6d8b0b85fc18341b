// fake-cloud: the kit's FakeCloud as a program, for tests that drive the application from outside
// (page tests). Point the application at it with PACEFOLD_CLOUD_ORIGIN.
//   fake-cloud [--role ROLE] [--token T] [--one-time-token T] [--expires-at RFC3339]
// Prints "ready <origin>", then answers one line on standard output for each line read:
//   misbehave <path> <status> <times> [<body>]   the next <times> requests to <path> get that reply
//   behave                                       every route answers normally again
//   requests <path>                              [{"method","target","authorization","body"}, ...]
//   sessions                                     the ids of the sessions the service holds
// It ends when standard input closes, or on SIGTERM/SIGINT.
#include <iostream>
#include <sstream>
#include <string>
#include <support/json.hpp>

#include "test_kit/arguments.hpp"
#include "test_kit/fake_cloud.hpp"

int main(int argc, char** argv) {
  test_kit::FakeCloudOptions options;
  test_kit::Arguments app("fake-cloud");
  app.option("--role", &options.role);
  app.option("--token", &options.token);
  app.option("--one-time-token", &options.one_time_token);
  app.option("--expires-at", &options.expires_at);
  if (auto exit = test_kit::parse_command_line(app, argc, argv)) return *exit;

  test_kit::FakeCloud cloud(options);
  std::cout << "ready " << cloud.origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string out;
    support::json::Writer w(out);
    if (cmd == "misbehave") {
      std::string path, body;
      int status = 500, times = 1;
      in >> path >> status >> times;
      std::getline(in >> std::ws, body);
      cloud.misbehave(path, test_kit::Misbehaviour::reply(status, body), times);
      out = "ok";
    } else if (cmd == "behave") {
      cloud.behave();
      out = "ok";
    } else if (cmd == "requests") {
      std::string path;
      in >> path;
      w.begin_array();
      for (const auto& r : path.empty() ? cloud.requests() : cloud.requests_to(path)) {
        w.begin_object().field("method", r.method).field("target", r.target);
        w.field("authorization", r.header("authorization")).field("body", r.body).end_object();
      }
      w.end_array();
    } else if (cmd == "sessions") {
      w.begin_array();
      for (const auto& id : cloud.session_ids()) w.value(id);
      w.end_array();
    } else {
      out = "unknown command";
    }
    std::cout << out << std::endl;
  }
  return 0;
}
