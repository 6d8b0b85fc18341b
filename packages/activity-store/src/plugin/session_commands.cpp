// Session rows: start (insert or update), end, read, list, list with activity counts, delete.
#include <string>

#include "command_support.hpp"
#include "commands.hpp"

namespace activity_store::plugin_detail {

// Commands on single rows return their result. The two lists are tasks that answer through the
// call's responder instead, because their text is sent without building a value tree.
void add_session_commands(shell::CommandTable& table) {
  table.async("activity_start_session", [](shell::Invoke& call) -> InvokeResult {
    auto session = call.args().required<RaceSession>("session");
    if (!session) return reject(std::move(session.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    // Rows written here carry this application's source, whatever the caller named.
    session->source = db->source();
    // A creation time sent by the caller is dropped before the row reaches the store.
    session->createdAt.reset();
    return answer(db->upsert_session(*session));
  });
  table.async("activity_end_session", [](shell::Invoke& call) -> InvokeResult {
    // Both arguments are read before the store is looked up, so a bad argument is reported even
    // when the state is missing. With both absent the error is the one for sessionId, as it is
    // read first.
    auto args = call.args();
    auto id = args.required<std::string>("sessionId");
    if (!id) return reject(std::move(id.error()));
    auto ended_at = args.required<std::string>("endedAt");
    if (!ended_at) return reject(std::move(ended_at.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    return answer(db->end_session(*id, *ended_at));
  });
  table.async("activity_get_session",
              on_session_id([](const Database& db, const std::string& id) -> InvokeResult {
                return answer(db.get_session(id));
              }));
  table.task("activity_list_sessions", [](shell::Invoke& call) {
    auto limit = call.args().required<std::int32_t>("limit");
    // The body returns nothing, so a refusal has to go through the responder, and the return keeps
    // the code below from answering a second time.
    if (!limit) return call.responder.respond(reject(std::move(limit.error())));
    auto db = store_for(call);
    if (!db) return call.responder.respond(reject(std::move(db.error())));
    // The limit goes to the store as it came, zero and negative values included; a store error
    // becomes a rejection in answer_text.
    answer_text(call, db->list_sessions(*limit));
  });
  table.task("activity_list_sessions_with_counts", [](shell::Invoke& call) {
    auto limit = call.args().required<std::int32_t>("limit");
    if (!limit) return call.responder.respond(reject(std::move(limit.error())));
    auto db = store_for(call);
    if (!db) return call.responder.respond(reject(std::move(db.error())));
    answer_text(call, db->list_sessions_with_counts(*limit));
  });
  // The rows go in one transaction; the folder only when the id is one plain name.
  table.async("activity_delete_session",
              on_session_id([](const Database& db, const std::string& id) -> InvokeResult {
                // Like the other bodies under on_session_id, this runs only after the id was read
                // and the store was reached.
                return answer(db.delete_session_cascade(id));
              }));
}

}  // namespace activity_store::plugin_detail
