// The descriptions must say what the writers write: for every record the described names are the
// keys in the writer's order, the optional fields are the ones whose key can be missing, the
// nullable ones are the ones that can be null, and every value has the described kind.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "samples.hpp"
#include "sim_bridge/types/bridge_types.hpp"

namespace sim_bridge {
namespace {

using support::json::Kind;
using support::json::Value;

enum class Sample {
  Full,   // every optional value present, every list non-empty
  Empty,  // every optional value absent
};

// Fields that are marked optional although the writer always writes them.
const std::set<std::string> kOptionalButAlwaysWritten = {"ACExtras.isReplay", "RF2Extras.isReplay"};

// Walks a JSON value and its description side by side and collects the mismatches as text, so that
// one run can report several. The registry is held by reference and must outlive the checker.
class Checker {
 public:
  Checker(const TypeRegistry& registry, Sample sample) : registry_(registry), sample_(sample) {}

  // Picks the check_node overload for the kind of node. Those overloads call back here for nested
  // values, and the path grows on the way down to show where an error lies.
  void check(const Value& v, const TypeDescription& type, const std::string& path) {
    std::visit([&](const auto& node) { check_node(v, node, path); }, type.node);
  }

  std::vector<std::string> errors;
  std::set<std::string> visited;  // named types whose values were checked

 private:
  void fail(const std::string& path, const std::string& what) {
    errors.push_back(path + ": " + what);
  }

  void check_node(const Value& v, const PrimitiveType& p, const std::string& path) {
    switch (p.kind) {
      case Primitive::Bool:
        if (!v.is_bool()) fail(path, "expected bool");
        break;
      case Primitive::String:
        if (!v.is_string()) fail(path, "expected string");
        break;
      case Primitive::F32:
      case Primitive::F64:
        // Floats always carry a fraction or exponent, so they parse as floating point.
        if (v.kind() != Kind::Float) fail(path, "expected a floating-point number");
        break;
      case Primitive::U8:
      case Primitive::U16:
      case Primitive::U32:
      case Primitive::U64:
        if (v.kind() != Kind::UInt) fail(path, "expected an unsigned integer");
        break;
      default:
        // The signed types accept both kinds, because a value that is not negative can be parsed
        // as unsigned.
        if (v.kind() != Kind::UInt && v.kind() != Kind::Int) fail(path, "expected an integer");
        break;
    }
  }

  void check_node(const Value& v, const NullableType& n, const std::string& path) {
    // The sample decides what a nullable must hold: null in the empty one and a value in the full
    // one. Together the two samples show that both states are written.
    if (sample_ == Sample::Empty) {
      if (!v.is_null()) fail(path, "nullable field holds a value in the empty sample");
      return;
    }
    if (v.is_null()) {
      fail(path, "nullable field is null in the full sample");
      return;
    }
    check(v, *n.inner, path);
  }

  void check_node(const Value& v, const ListType& l, const std::string& path) {
    const auto* array = v.as_array();
    if (array == nullptr) return fail(path, "expected array");
    // A fixed length applies to both samples. A list of free length must have an element in the
    // full sample, since an empty one would leave the element type unchecked.
    if (l.length && array->size() != *l.length) fail(path, "wrong fixed length");
    if (!l.length && sample_ == Sample::Full && array->empty()) fail(path, "empty in full sample");
    for (std::size_t i = 0; i < array->size(); ++i) {
      check((*array)[i], *l.element, path + "[" + std::to_string(i) + "]");
    }
  }

  void check_node(const Value& v, const MapType& m, const std::string& path) {
    const auto* object = v.as_object();
    if (object == nullptr) return fail(path, "expected object for a map");
    // The keys of a map are data, so only the values are compared with a description.
    for (const auto& member : *object) check(member.value, *m.value, path + "." + member.key);
  }

  void check_node(const Value&, const TupleType&, const std::string& path) {
    fail(path, "records never hold tuples");
  }

  void check_node(const Value& v, const TypeReference& r, const std::string& path) {
    const auto it = registry_.entries().find(r.key);
    // An entry may exist in the registry without a description behind it, and that counts as
    // missing too.
    if (it == registry_.entries().end() || !it->second) {
      return fail(path, "reference to a missing entry " + std::string(r.key.name));
    }
    // Types are recorded by name on the way through a reference. The main test later compares this
    // set with the registry.
    visited.insert(std::string(r.key.name));
    check(v, it->second->body, path);
  }

  void check_node(const Value& v, const StructType& s, const std::string& path) {
    const auto* object = v.as_object();
    if (object == nullptr) return fail(path, "expected object");
    check_members(*object, 0, s, path);
  }

  void check_node(const Value& v, const EnumType& e, const std::string& path) {
    switch (e.representation) {
      // This form is a bare string with the variant's name.
      case EnumRepresentation::External: {
        const std::string* name = v.as_string();
        if (name == nullptr || find_variant(e, *name) == nullptr) fail(path, "not a variant name");
        break;
      }
      case EnumRepresentation::Internal: {
        const auto* object = v.as_object();
        // The tag has to come first because the payload's own members follow it in the same object
        // and are matched from index 1.
        if (object == nullptr || object->empty() || object->front().key != *e.tag) {
          return fail(path, "the tag must be the first member");
        }
        const std::string* name = object->front().value.as_string();
        const VariantDescription* variant = name ? find_variant(e, *name) : nullptr;
        if (variant == nullptr || !variant->payload || variant->payload->size() != 1) {
          return fail(path, "tag names no variant with one payload field");
        }
        // The payload must be a reference to a struct in the registry. Anything else throws from
        // std::get or at() and does not become a collected error.
        const auto& payload = std::get<TypeReference>(variant->payload->front().type->node);
        const auto& body = std::get<StructType>(registry_.entries().at(payload.key)->body.node);
        // The payload's body is fetched directly and not through the overload for references, so
        // the visit has to be recorded here.
        visited.insert(std::string(payload.key.name));
        check_members(*object, 1, body, path + "<" + *name + ">");
        break;
      }
      case EnumRepresentation::Adjacent: {
        const auto* object = v.as_object();
        // The object holds the tag and the content and nothing else. Both are looked up by key, so
        // their order is not checked.
        if (object == nullptr || object->size() != 2) return fail(path, "expected two members");
        const Value* tag = v.find(*e.tag);
        const Value* content = v.find(*e.content);
        if (tag == nullptr || content == nullptr || !tag->is_string()) {
          return fail(path, "expected tag and content members");
        }
        const VariantDescription* variant = find_variant(e, *tag->as_string());
        if (variant == nullptr) return fail(path, "tag names no variant");
        check(*content, *variant->payload->front().type, path + "." + std::string(*e.content));
        break;
      }
    }
  }

  static const VariantDescription* find_variant(const EnumType& e, std::string_view name) {
    for (const auto& variant : e.variants) {
      if (variant.name == name) return &variant;
    }
    return nullptr;
  }

  // Matches the members from `first` on against the described fields, flattened ones expanded.
  void check_members(const support::json::Value::Object& members, std::size_t first,
                     const StructType& s, const std::string& path) {
    std::vector<const FieldDescription*> fields;
    expand(s, fields);
    // The index m moves on only when a key matches, which is how the order is checked. For fields
    // a, b and members b, a: a is reported as missing, b matches, and the a left over is reported
    // as not described.
    std::size_t m = first;
    for (const FieldDescription* field : fields) {
      const std::string name(*field->name);
      const std::string where = path + "." + name;
      const bool present = m < members.size() && members[m].key == name;
      const bool always_written =
          kOptionalButAlwaysWritten.contains(std::string(s.key.name) + "." + name);
      if (!present) {
        if (!field->optional) fail(where, "required key missing or out of order");
        // An optional key may be absent in the empty sample, but in the full one its absence means
        // that the sample or the writer left it out.
        if (field->optional && sample_ == Sample::Full) fail(where, "missing in the full sample");
        continue;
      }
      if (field->optional && sample_ == Sample::Empty && !always_written) {
        fail(where, "optional key written although its value is absent");
      }
      // Keeps the exception list honest: an entry is of no use once its field is no longer marked
      // optional.
      if (!field->optional && always_written) fail(where, "exception list is stale");
      check(members[m].value, *field->type, where);
      ++m;
    }
    for (; m < members.size(); ++m) fail(path + "." + members[m].key, "key not described");
  }

  // The members of a flattened field are written in the parent's object, so its fields take the
  // place of the field itself, at any depth and in order.
  void expand(const StructType& s, std::vector<const FieldDescription*>& out) {
    for (const FieldDescription& field : s.fields) {
      if (field.flatten) {
        expand(std::get<StructType>(field.type->node), out);
      } else {
        out.push_back(&field);
      }
    }
  }

  const TypeRegistry& registry_;
  Sample sample_;
};

// The json text comes from the real writer, and sample tells the checker whether to expect the
// optional values.
struct Case {
  const char* name;  // described type
  std::string json;
  Sample sample;
};

std::vector<Case> cases() {
  using namespace samples;
  // Lists with default entries let the empty sample reach the fields of Driver and DriverStanding,
  // which empty lists would hide.
  Standings with_empty_entries;
  with_empty_entries.drivers = {empty_driver()};
  with_empty_entries.standings = {empty_standing()};
  CameraGroupInfo no_cameras{1, "TV1", {}};
  // Records with optional or nullable fields need a full and an empty sample to show both states.
  // Driver and SimExtras also need a row for each kind of payload, because a written value holds
  // one variant at a time. A newly registered type needs a row here if no listed value contains
  // it, or the count in the test below fails.
  std::vector<Case> c = {
      {"SimConnection", json(full_connection()), Sample::Full},
      {"SimConnection", json(empty_connection()), Sample::Empty},
      {"Simulator", json(Simulator::BeamNG), Sample::Full},
      {"BridgeError", json(BridgeError::timeout("t")), Sample::Full},
      {"TelemetryFrame", json(full_frame()), Sample::Full},
      {"TelemetryFrame", json(TelemetryFrame{}), Sample::Empty},
      {"ExtendedTelemetry", json(full_extended()), Sample::Full},
      {"ExtendedTelemetry", json(ExtendedTelemetry{}), Sample::Empty},
      {"SessionInfo", json(full_session()), Sample::Full},
      {"SessionInfo", json(empty_session()), Sample::Empty},
      {"Driver", json(full_driver({IRacingDriverMeta{}})), Sample::Full},
      {"Driver", json(full_driver({ACDriverMeta{}})), Sample::Full},
      {"Driver", json(full_driver(full_lmu_meta())), Sample::Full},
      {"Driver", json(full_driver({RF2DriverMeta{"Oreca 07"}})), Sample::Full},
      {"Driver", json(empty_driver()), Sample::Empty},
      {"DriverMeta", json(DriverMeta{LMUDriverMeta{}}), Sample::Empty},
      {"Standings", json(full_standings()), Sample::Full},
      {"Standings", json(with_empty_entries), Sample::Empty},
      {"SimExtras", json(SimExtras{full_iracing_extras()}), Sample::Full},
      {"SimExtras", json(SimExtras{IRacingExtras{}}), Sample::Empty},
      {"SimExtras", json(SimExtras{full_ac_extras()}), Sample::Full},
      {"SimExtras", json(SimExtras{ACExtras{}}), Sample::Empty},
      {"SimExtras", json(SimExtras{full_acc_extras()}), Sample::Full},
      {"SimExtras", json(SimExtras{ACCExtras{}}), Sample::Empty},
      {"SimExtras", json(SimExtras{full_rf2_extras()}), Sample::Full},
      {"SimExtras", json(SimExtras{RF2Extras{}}), Sample::Empty},
      {"SimExtras", json(SimExtras{full_generic_extras()}), Sample::Full},
      {"Capabilities", json(full_capabilities()), Sample::Full},
      {"Capabilities", json(Capabilities{}), Sample::Empty},
      {"ReplayPositionInfo", json(full_replay()), Sample::Full},
      {"CameraGroupInfo", json(full_camera_group()), Sample::Full},
      {"CameraGroupInfo", json(no_cameras), Sample::Empty},
      {"CameraStateInfo", json(full_camera_state()), Sample::Full},
  };
  return c;
}

TEST(DescriptionCrossCheck, WritersEmitWhatTheDescriptionsSay) {
  TypeRegistry registry;
  export_bridge_types(registry);
  std::set<std::string> visited;
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " " + c.json);
    const NamedTypeDescription* named = registry.find(c.name);
    ASSERT_NE(named, nullptr);
    auto value = support::json::parse(c.json);
    ASSERT_TRUE(value) << value.error().text();
    Checker checker(registry, c.sample);
    // Starting from a reference and not from the body makes the top-level type count as visited.
    checker.check(*value, reference_to(named->key), c.name);
    for (const std::string& error : checker.errors) ADD_FAILURE() << error;
    visited.insert(checker.visited.begin(), checker.visited.end());
  }
  // Every named type was met by at least one written value.
  EXPECT_EQ(visited.size(), registry.entries().size());
  // The count alone does not say which type is missing, so this loop names it.
  for (const auto& [key, entry] : registry.entries()) {
    EXPECT_TRUE(visited.contains(std::string(key.name))) << key.name;
  }
}

// A writer that drops or reorders a key, or a description that forgets a nullable, must be
// caught: feed the checker deliberately wrong texts.
TEST(DescriptionCrossCheck, CatchesMismatches) {
  TypeRegistry registry;
  export_bridge_types(registry);
  const TypeDescription replay = reference_to(type_keys::kReplayPositionInfo);
  const TypeDescription connection = reference_to(type_keys::kSimConnection);
  // Each text is valid JSON with one thing wrong. In order: swapped keys, an integer where a float
  // belongs, a missing key, an extra key, a simulator name in the wrong case, and a missing
  // warnings list.
  const struct {
    const TypeDescription* type;
    const char* text;
    Sample sample;
  } wrong[] = {
      {&replay, R"({"totalFrames":1,"frame":0,"sessionTime":1.0,"speed":1.0,"isPlaying":true})",
       Sample::Full},
      {&replay, R"({"frame":0,"totalFrames":1,"sessionTime":1,"speed":1.0,"isPlaying":true})",
       Sample::Full},
      {&replay, R"({"frame":0,"totalFrames":1,"sessionTime":1.0,"speed":1.0})", Sample::Full},
      {&replay,
       R"({"frame":0,"totalFrames":1,"sessionTime":1.0,"speed":1.0,"isPlaying":true,"x":1})",
       Sample::Full},
      {&connection,
       R"({"simulator":"acc","detected":false,"connected":false,"quality":0.0,)"
       R"("lastUpdate":null,"error":null,"warnings":[],"adapter":"a"})",
       Sample::Empty},
      {&connection,
       R"({"simulator":"ACC","detected":false,"connected":false,"quality":0.0,)"
       R"("lastUpdate":null,"error":null,"adapter":"a"})",
       Sample::Empty},
  };
  for (const auto& w : wrong) {
    Checker checker(registry, w.sample);
    // The parse result is used unchecked, so a new text must be well-formed JSON.
    checker.check(*support::json::parse(w.text), *w.type, "x");
    // Any error will do. A swapped key, for instance, produces several.
    EXPECT_FALSE(checker.errors.empty()) << w.text;
  }
}

}  // namespace
}  // namespace sim_bridge
