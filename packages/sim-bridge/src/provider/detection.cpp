/*
 * Finds running simulators by matching process image names, then notes whether each one's
 * telemetry interface is up, by opening its shared memory where there is a probe for it.
 * detect_running_sims_now takes the process snapshot and picks the probe; detect_in_names does the
 * matching on plain strings, so it can run on made-up names and probes. A simulator is reported
 * even when its interface is down, with api_available false. An unreadable process list is an
 * error, while a list with no match is an empty result.
 */
#include "sim_bridge/provider/detection.hpp"

#include <algorithm>
#include <cctype>
#include <platform/process_list.hpp>
#include <platform/shared_memory.hpp>
#include <set>
#include <support/log.hpp>

namespace sim_bridge {
namespace {

constexpr std::string_view kDetectionLog = "sim_bridge::provider::auto_detect";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// std::less<> lets contains look up a string_view without building a std::string.
struct NameSet {
  std::set<std::string, std::less<>> names;
  bool any_of(std::initializer_list<std::string_view> wanted) const {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](std::string_view w) { return names.contains(w); });
  }
  template <class Pred>
  bool any(Pred pred) const {
    return std::any_of(names.begin(), names.end(), pred);
  }
};

// Expects a lower-cased name. The prefix and suffix test also takes names with text in between,
// such as "le mans ultimate x.exe".
bool is_lmu_image(std::string_view name) {
  if (name == "lmu.exe" || name == "lmu64.exe" || name == "lemansultimate.exe") return true;
  return name.starts_with("le mans ultimate") && name.ends_with(".exe");
}

}  // namespace

bool probe_mapping(std::string_view mapping_name) {
  return platform::open_readonly(mapping_name).has_value();
}

// Gives a text only when access was denied; a mapping that opens, or fails for another reason such
// as being absent, yields nullopt.
std::optional<std::string> mapping_refusal(std::string_view mapping_name) {
  auto view = platform::open_readonly(mapping_name);
  if (view || view.error().kind != platform::ErrorKind::access_denied) return std::nullopt;
  return view.error().text;
}

// All three pages must open; the first that does not ends the check.
bool probe_acevo_shared_memory(const std::function<bool(std::string_view)>& probe) {
  for (std::string_view page :
       {"Local\\acevo_pmf_physics", "Local\\acevo_pmf_graphics", "Local\\acevo_pmf_static"}) {
    if (!probe(page)) return false;
  }
  return true;
}

// Each simulator is added at most once, since duplicates collapse in the set: "ACS.exe" with its
// quotes and a bare acs.exe both become acs.exe. Results come in the order of the checks below,
// not by priority. probe must be callable, while refusal may be empty.
std::vector<DetectedSim> detect_in_names(const std::vector<std::string>& image_names,
                                         const std::function<bool(std::string_view)>& probe,
                                         const RefusalCheck& refusal) {
  NameSet set;
  for (const std::string& name : image_names) {
    // tasklist quotes its fields; a name read from there may still carry them.
    std::string_view trimmed = name;
    while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    set.names.insert(ascii_lower(trimmed));
  }

  std::vector<DetectedSim> found;
  auto add = [&](Simulator sim, std::string name, bool api) {
    found.push_back(DetectedSim{std::move(name), api, sim});
  };

  // The probe runs only after a process has matched. The reported name is fixed, whichever of the
  // three images was found.
  if (set.any_of({"iracingsim64dx11.exe", "iracingsim64dx12.exe", "iracingsim.exe"})) {
    add(Simulator::IRacing, "iRacingSim64DX11.exe", probe("Local\\IRSDKMemMapFileName"));
  }
  if (set.any_of({"acs.exe", "assettocorsa.exe"})) {
    add(Simulator::AssettoCorsa, "acs.exe", probe("Local\\acpmf_physics"));
  }
  if (set.any_of({"assettocorsaevo.exe"})) {
    add(Simulator::AssettoCorsaEvo, "AssettoCorsaEVO.exe", probe_acevo_shared_memory(probe));
  }
  if (set.any_of({"forzahorizon6.exe"}) ||
      set.any([](std::string_view n) { return contains(n, "forza horizon 6"); })) {
    add(Simulator::ForzaHorizon6, "ForzaHorizon6.exe", true);  // UDP: nothing to probe
  }
  // Uses the same mapping name as acs.exe above, so only the process name tells the two apart.
  if (set.any_of({"ac2-win64-shipping.exe", "acc.exe"})) {
    add(Simulator::Acc, "AC2-Win64-Shipping.exe", probe("Local\\acpmf_physics"));
  }
  if (set.any_of({"rfactor2.exe"})) {
    add(Simulator::RFactor2, "rFactor2.exe", probe("$rFactor2SMMP_Telemetry$"));
  }
  if (set.any(is_lmu_image)) {
    std::string name;
    for (const std::string& n : set.names) {
      if (contains(n, "le mans") || contains(n, "lmu")) {
        name = n;
        break;
      }
    }
    bool api = probe("LMU_Data");
    // The note goes to the log only; callers see just the api flag.
    std::string note = api ? "Native shared memory ready"
                           : "LMU_Data shared memory not yet available — game may still be loading";
    // A mapping that is there but refused will not become available by waiting: say why.
    if (!api && refusal) {
      if (auto why = refusal("LMU_Data")) note = "LMU_Data shared memory refused: " + *why;
    }
    support::log::get(kDetectionLog)
        ->info("LMU process detected as '{}' (api_available={}). {}", name, api, note);
    add(Simulator::LeMansUltimate, std::move(name), api);
  }
  if (set.any_of({"ams2avx.exe", "ams2.exe"})) {
    add(Simulator::Automobilista2, "AMS2AVX.exe", probe("$pcars2$"));
  }
  // Nothing is probed here: the simulator is reported as running with its interface down.
  if (set.any_of({"rrre64.exe", "rrre.exe"})) {
    add(Simulator::RaceRoom, "RRRE64.exe", false);
  }

  if (found.empty()) {
    support::log::get(kDetectionLog)
        ->debug("No sim processes found. Scanned {} running processes.", set.names.size());
  }
  return found;
}

Detection detect_running_sims_now(const DetectionEnv& env) {
  const platform::ProcessLister& lister =
      env.lister != nullptr ? *env.lister : platform::system_process_lister();
  std::function<bool(std::string_view)> probe = env.probe ? env.probe : &probe_mapping;
  // A substituted probe stands for a world of its own, where the system's reasons do not apply.
  const RefusalCheck refusal = env.probe ? RefusalCheck{} : RefusalCheck{&mapping_refusal};

  auto snapshot = lister.snapshot();
  if (!snapshot) {
    auto log = support::log::get(kDetectionLog);
    log->debug("No sim processes found. Scanned 0 running processes.");
    log->debug("Process list unavailable: {}", snapshot.error().text);
    return std::unexpected(
        ProcessListUnavailable{"could not list running processes: " + snapshot.error().text});
  }
  std::vector<std::string> names;
  names.reserve(snapshot->size());
  // Processes of other users are left out, so a game running under another account is not
  // reported.
  for (platform::ProcessEntry& entry : *snapshot) {
    if (!entry.other_user) names.push_back(std::move(entry.image_name));
  }
  return detect_in_names(names, probe, refusal);
}

// Never suspends: once awaited, the whole scan runs to its end before the caller goes on.
asio::awaitable<Detection> detect_running_sims(DetectionEnv env) {
  co_return detect_running_sims_now(env);
}

}  // namespace sim_bridge
