// The six simulator look-ups: the feature table, display names and loose name parsing.
#include <string>

#include "activity_store/plugin/sim_features.hpp"
#include "command_support.hpp"
#include "commands.hpp"

namespace activity_store::plugin_detail {
namespace {

// One filter serves both lists: true keeps the supported features, false the others. For one
// simulator the two lists share nothing and together hold every feature, in table order.
// Simulator::Other, which supports nothing, gives an empty list for true and the full one for
// false.
Json feature_list(Simulator sim, bool supported) {
  Json list = Json::array();
  for (SimFeature feature : all_sim_features()) {
    if (sim_feature_supported(sim, feature) == supported) list.push(Json(json_name(feature)));
  }
  return list;
}

// The one-argument "sim" commands.
template <class F>
shell::CommandTable::SyncBody on_sim(F body) {
  // The body is captured by copy because the closure is stored in the table and runs long after
  // on_sim has returned.
  return [body](shell::Invoke& call) -> InvokeResult {
    auto sim = call.args().required<Simulator>("sim");
    if (!sim) return reject(std::move(sim.error()));
    return body(*sim);
  };
}

}  // namespace

void add_sim_commands(shell::CommandTable& table) {
  // Takes two arguments and so cannot use on_sim. The simulator is read first, and its error wins
  // when both are bad.
  table.sync("sim_supports_feature", [](shell::Invoke& call) -> InvokeResult {
    auto args = call.args();
    auto sim = args.required<Simulator>("sim");
    if (!sim) return reject(std::move(sim.error()));
    auto feature = args.required<SimFeature>("feature");
    if (!feature) return reject(std::move(feature.error()));
    return Json(sim_feature_supported(*sim, *feature));
  });
  table.sync("sim_available_features",
             on_sim([](Simulator sim) -> InvokeResult { return feature_list(sim, true); }));
  table.sync("sim_unavailable_features",
             on_sim([](Simulator sim) -> InvokeResult { return feature_list(sim, false); }));
  table.sync("sim_display_name",
             on_sim([](Simulator sim) -> InvokeResult { return Json(sim_display_name(sim)); }));
  table.sync("sim_from_string", [](shell::Invoke& call) -> InvokeResult {
    auto text = call.args().required<std::string>("s");
    if (!text) return reject(std::move(text.error()));
    // Only a failed read of the argument is refused; whatever simulator the parser settles on is
    // answered by its wire name.
    return Json(json_name(simulator_from_db_str(*text)));
  });
}

void add_sim_get_all(shell::CommandTable& table) {
  table.sync("sim_get_all", [](shell::Invoke&) -> InvokeResult {
    Json list = Json::array();
    // The order is that of listed_simulators, which differs from the order of the display names.
    for (Simulator sim : listed_simulators()) list.push(Json(json_name(sim)));
    return list;
  });
}

}  // namespace activity_store::plugin_detail
