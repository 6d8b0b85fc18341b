/*
 * Turns short table rows into the nested description objects that the type registry works with.
 * Primitives, lists and references to named types become fields or variants, which structure and
 * the enum helpers combine into a body; named then adds the key, doc and source location.
 * named_struct runs this whole chain inside register_named, while enums make the same calls by
 * hand. Body and name must carry the same key.
 */
#pragma once

// Shorthands for writing the type descriptions as tables.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "sim_bridge/types/bridge_types.hpp"

namespace sim_bridge::describe {

inline TypeDescription i8() { return primitive(Primitive::I8); }
inline TypeDescription i32() { return primitive(Primitive::I32); }
inline TypeDescription i64() { return primitive(Primitive::I64); }
inline TypeDescription u32() { return primitive(Primitive::U32); }
inline TypeDescription u64() { return primitive(Primitive::U64); }
inline TypeDescription f32() { return primitive(Primitive::F32); }
inline TypeDescription f64() { return primitive(Primitive::F64); }
inline TypeDescription boolean() { return primitive(Primitive::Bool); }
inline TypeDescription string() { return primitive(Primitive::String); }

inline FieldDescription field(std::string_view name, std::string_view doc, TypeDescription type) {
  return FieldDescription{name, doc, std::nullopt, false, false, std::move(type)};
}

// Differs from field only in the first flag. It says that the field may be absent, which is
// separate from a nullable type.
inline FieldDescription optional_field(std::string_view name, std::string_view doc,
                                       TypeDescription type) {
  return FieldDescription{name, doc, std::nullopt, true, false, std::move(type)};
}

inline TypeDescription structure(const TypeKey& key, std::vector<FieldDescription> fields) {
  return {StructType{key, std::move(fields)}};
}

inline NamedTypeDescription named(const TypeKey& key, std::string_view doc,
                                  std::string_view location, TypeDescription body) {
  return NamedTypeDescription{key.name, doc, std::nullopt, std::move(body), key, location};
}

// A variant whose only data is one unnamed field of `type`.
inline VariantDescription newtype_variant(std::string_view name, std::string_view doc,
                                          TypeDescription type) {
  // The payload's single field has no name, which sets it apart from a struct-like variant. A
  // local vector is filled because an initializer list would copy the description.
  std::vector<FieldDescription> payload;
  payload.push_back(
      FieldDescription{std::nullopt, "", std::nullopt, false, false, std::move(type)});
  return VariantDescription{name, doc, std::nullopt, std::move(payload)};
}

// The payload is nullopt and not an empty vector, so "no data" stays distinct from "data with zero
// fields".
inline VariantDescription unit_variant(std::string_view name, std::string_view doc = "") {
  return VariantDescription{name, doc, std::nullopt, std::nullopt};
}

inline TypeDescription external_enum(const TypeKey& key, std::vector<VariantDescription> variants) {
  return {
      EnumType{key, EnumRepresentation::External, std::nullopt, std::nullopt, std::move(variants)}};
}

inline TypeDescription internal_enum(const TypeKey& key, std::string_view tag,
                                     std::vector<VariantDescription> variants) {
  return {EnumType{key, EnumRepresentation::Internal, tag, std::nullopt, std::move(variants)}};
}

// A plain named structure: registered on first use, with its fields built by `fields(registry)`.
template <class Fields>
TypeDescription named_struct(TypeRegistry& registry, const TypeKey& key, std::string_view doc,
                             std::string_view location, Fields&& fields) {
  // The lambda holds references to the arguments and to fields, so it must run before
  // register_named returns. Builders should only describe, since a key that is already registered
  // gives no reason to run them.
  return register_named(registry, key, [&](TypeRegistry& r) {
    return named(key, doc, location, structure(key, fields(r)));
  });
}

// References to the named types that only the export reaches.
TypeDescription reference_telemetry_frame(TypeRegistry& registry);
TypeDescription reference_extended_telemetry(TypeRegistry& registry);
TypeDescription reference_session_info(TypeRegistry& registry);
// Defined in describe_driver.cpp under its qualified name.
TypeDescription reference_standings(TypeRegistry& registry);
TypeDescription reference_sim_extras(TypeRegistry& registry);
TypeDescription reference_replay_position(TypeRegistry& registry);
TypeDescription reference_camera_group(TypeRegistry& registry);
TypeDescription reference_camera_state(TypeRegistry& registry);

}  // namespace sim_bridge::describe
