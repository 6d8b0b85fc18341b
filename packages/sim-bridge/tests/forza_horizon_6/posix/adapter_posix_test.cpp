// Datagrams from another user's socket: POSIX uids, a forked child that becomes that user.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fh6_adapter_fixture.hpp"
#include "test_kit/forked.hpp"

namespace {

// Another user's program sending well-formed datagrams to the port: they are dropped with one
// clear line (it could otherwise put laps into the user's database); the user's own are taken.
TEST_F(Fh6FloodTest, DatagramsFromAnotherUsersSocketAreDropped) {
  if (auto why = test_kit::other_user_unavailable()) GTEST_SKIP() << *why;
  support::log::Capture log;
  connect();
  auto frames = await(adapter_->subscribe_telemetry());
  ASSERT_TRUE(frames);
  send_and_wait(marked(1));
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "sender bound to 127.0.0.1" : "sender bound by its first send");
    const std::uint32_t stamp = bound ? 55 : 66;
    const auto datagram = encode_datagram(marked(stamp), Fh6Layout::dash);
    const std::uint16_t port = port_;
    test_kit::Forked other([&](const test_kit::Forked::Channel& ch) {
      if (!test_kit::become_other_user()) return 2;
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bound && ::bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 3;
      to.sin_port = htons(port);
      for (int i = 0; i < 20; ++i) {
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) < 0) {
          return 4;
        }
      }
      ch.notify();
      ::pause();  // the socket stays open, as a sending program's does
      return 0;
    });
    ASSERT_TRUE(other.wait_ready());
    send_and_wait(marked(stamp + 1));  // the user's own, sent after the other user's
    other.kill();
    const auto dropped = [&] {
      std::size_t n = 0;
      for (const auto& r : log.records()) {
        n += r.level == support::log::Level::Warn &&
             r.message.find("belongs to another user (uid 65534)") != std::string::npos;
      }
      return n;
    };
    EXPECT_EQ(dropped(), 1u);  // the first sender's line; the second falls in its interval
    // Every frame published since: none came from the other user's datagrams.
    std::vector<std::uint64_t> seen;
    while (auto update = frames->try_recv()) seen.push_back(update->frame.timestampMs);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), stamp), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), stamp + 1), 1);
  }
  const auto records = log.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message.starts_with("Dropped FH6 Data Out datagrams from 127.0.0.1:") &&
           r.message.ends_with(": the sending socket belongs to another user (uid 65534)");
  }));
}

}  // namespace
