#pragma once

// Descriptions of the bridge's records and commands, from which typed front-end bindings can be
// generated. Names, doc texts and declaration sites are constant texts of the program, so the
// model holds them as string_views into static storage.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sim_bridge {

// Registry key: ordered by name (byte by byte, a prefix first), then by id.
struct TypeKey {
  std::string_view name;
  std::uint64_t id = 0;

  friend bool operator==(const TypeKey&, const TypeKey&) = default;
  friend std::strong_ordering operator<=>(const TypeKey& a, const TypeKey& b) noexcept;
};

// A heap-held value with value semantics: descriptions own their nested descriptions. A moved-from
// box still holds a (moved-from) value, so it can always be read, copied and compared.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&& other) : ptr_(std::make_unique<T>(std::move(*other.ptr_))) {}
  Box& operator=(const Box& other) {
    if (this != &other) *ptr_ = *other.ptr_;
    return *this;
  }
  Box& operator=(Box&& other) {
    if (this != &other) *ptr_ = std::move(*other.ptr_);
    return *this;
  }
  ~Box() = default;

  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;  // never null
};

enum class Primitive : std::uint8_t {
  I8,
  I16,
  I32,
  I64,
  I128,
  Isize,
  U8,
  U16,
  U32,
  U64,
  U128,
  Usize,
  F32,
  F64,
  Bool,
  Char,
  String,
};

enum class EnumRepresentation : std::uint8_t { External, Internal, Adjacent };

struct TypeDescription;

struct FieldDescription {
  std::optional<std::string_view> name;  // none for the unnamed field of a variant
  std::string_view doc;
  std::optional<std::string_view> deprecation;
  bool optional = false;  // the key may be missing from the JSON object
  bool flatten = false;   // the record's fields stand at the containing record's level
  Box<TypeDescription> type;

  friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

struct VariantDescription {
  std::string_view name;
  std::string_view doc;
  std::optional<std::string_view> deprecation;
  std::optional<std::vector<FieldDescription>> payload;  // none: a variant without data

  friend bool operator==(const VariantDescription&, const VariantDescription&) = default;
};

struct PrimitiveType {
  Primitive kind = Primitive::String;
  friend bool operator==(const PrimitiveType&, const PrimitiveType&) = default;
};

struct NullableType {
  Box<TypeDescription> inner;
  friend bool operator==(const NullableType&, const NullableType&) = default;
};

struct ListType {
  Box<TypeDescription> element;
  std::optional<std::size_t> length;  // fixed length, none for a growable list
  bool unique = false;
  friend bool operator==(const ListType&, const ListType&) = default;
};

struct MapType {
  Box<TypeDescription> key;
  Box<TypeDescription> value;
  friend bool operator==(const MapType&, const MapType&) = default;
};

// Structure body: no generic parameters and no structure-level tag anywhere in this program.
struct StructType {
  TypeKey key;
  std::vector<FieldDescription> fields;
  friend bool operator==(const StructType&, const StructType&) = default;
};

struct EnumType {
  TypeKey key;
  EnumRepresentation representation = EnumRepresentation::External;
  std::optional<std::string_view> tag;      // Internal and Adjacent
  std::optional<std::string_view> content;  // Adjacent only
  std::vector<VariantDescription> variants;
  friend bool operator==(const EnumType&, const EnumType&) = default;
};

struct TupleType {
  std::vector<TypeDescription> elements;
  friend bool operator==(const TupleType&, const TupleType&) = default;
};

// A use of a named type by key; never carries generic arguments here.
struct TypeReference {
  TypeKey key;
  friend bool operator==(const TypeReference&, const TypeReference&) = default;
};

struct TypeDescription {
  std::variant<PrimitiveType, NullableType, ListType, MapType, StructType, EnumType, TupleType,
               TypeReference>
      node;

  friend bool operator==(const TypeDescription&, const TypeDescription&) = default;
};

struct NamedTypeDescription {
  std::string_view name;
  std::string_view doc;
  std::optional<std::string_view> deprecation;
  TypeDescription body;  // StructType or EnumType
  TypeKey key;
  std::string_view location;  // "<path>:<line>:<column>"

  friend bool operator==(const NamedTypeDescription&, const NamedTypeDescription&) = default;
};

struct CommandArgument {
  std::string_view name;  // as declared, snake case ("car_idx")
  TypeDescription type;
  friend bool operator==(const CommandArgument&, const CommandArgument&) = default;
};

struct CommandResult {
  TypeDescription success;
  std::optional<TypeDescription> error;
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

struct CommandDescription {
  std::vector<CommandArgument> arguments;
  std::string_view name;
  std::string_view doc;
  std::optional<std::string_view> deprecation;
  std::optional<CommandResult> result;
  bool is_async = true;

  friend bool operator==(const CommandDescription&, const CommandDescription&) = default;
};

inline constexpr std::string_view kTypeRecursionLimitMessage = "Type recursion limit exceeded!";
inline constexpr std::size_t kInPlaceStackLimit = 25;

// The ordered collection of named types. An entry without a value is a placeholder: the type
// is being described at this moment.
class TypeRegistry {
 public:
  using Entries = std::map<TypeKey, std::optional<NamedTypeDescription>>;

  bool contains(const TypeKey& key) const;
  // True when `key` holds a placeholder.
  bool is_placeholder(const TypeKey& key) const;
  // Puts a placeholder in; does nothing when an entry exists.
  void insert_placeholder(const TypeKey& key);
  // Replaces the placeholder under description.key, or inserts the description anew.
  void complete(NamedTypeDescription description);
  const NamedTypeDescription* find(std::string_view name) const;

  const Entries& entries() const { return entries_; }
  // Keys in the order their entries were first created.
  const std::vector<TypeKey>& creation_order() const { return creation_order_; }

  // Records that `container` is writing another record's fields out in place. Fails with
  // kTypeRecursionLimitMessage, leaving the stack as it was, past kInPlaceStackLimit keys.
  std::expected<void, std::string_view> push_in_place(const TypeKey& container);
  void pop_in_place();
  const std::vector<TypeKey>& in_place_stack() const { return in_place_; }

  friend bool operator==(const TypeRegistry&, const TypeRegistry&) = default;

 private:
  Entries entries_;
  std::vector<TypeKey> creation_order_;
  std::vector<TypeKey> in_place_;
};

// Small constructors for the builders and for tests.
TypeDescription primitive(Primitive kind);
TypeDescription nullable(TypeDescription inner);
TypeDescription list_of(TypeDescription element, std::optional<std::size_t> length = std::nullopt);
TypeDescription map_of(TypeDescription key, TypeDescription value);
TypeDescription reference_to(const TypeKey& key);
TypeDescription unit_tuple();

// Reference on first use: when `key` has no entry, inserts a placeholder, calls
// `describe(registry)` for the complete description and stores it. Returns a reference to key.
template <class Describe>
TypeDescription register_named(TypeRegistry& registry, const TypeKey& key, Describe&& describe) {
  if (!registry.contains(key)) {
    registry.insert_placeholder(key);
    registry.complete(std::forward<Describe>(describe)(registry));
  }
  return reference_to(key);
}

}  // namespace sim_bridge
