/*
 * Instantiates and calls a little of each support header, so that a header or template that no
 * longer compiles breaks the build of this test; at run time it asks only that the calls return.
 */
#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/sync.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace {
struct Rec {
  int a = 0;
  std::optional<double> b;
  std::vector<std::uint8_t> c;
};
void write_json(support::json::Writer& w, const Rec& r) {
  w.begin_object().field("a", r.a).field("b", r.b).field("c", r.c).end_object();
}
std::expected<void, support::json::Error> read_json(const support::json::Value& v, Rec& r) {
  static const auto reader = support::json::StructReader<Rec>("Rec")
                                 .required("a", &Rec::a)
                                 .optional("b", &Rec::b)
                                 .required("c", &Rec::c);
  return reader.read(v, r);
}
}  // namespace

TEST(Headers, Compile) {
  Rec r;
  (void)support::json::to_json(r);
  (void)support::json::decode_text<Rec>("{}");
  support::Mutex<int> m;
  (void)m.lock();
  support::RwLock<int> rw;
  (void)rw.read();
  support::Broadcast<int> b(4);
  // The subscription is taken before the send, so a value has been sent by the time try_recv is
  // called.
  auto rx = b.subscribe();
  b.send(1);
  (void)rx.try_recv();
  SUCCEED();
}
