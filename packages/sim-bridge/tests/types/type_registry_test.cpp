/*
 * Exercises the ordering of type keys, the registry of named types and the value behaviour of type
 * descriptions. A named type is first entered as a placeholder and later completed, which lets a
 * type that mentions itself stop at its own unfinished entry. The registry also keeps a bounded
 * stack for types described in place, tested separately from the named entries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim_bridge/types/type_description.hpp"

namespace sim_bridge {
namespace {

// Where names differ, the left key has the larger id, so only the name can make it smaller. The id
// decides between equal names, and 0xffffffffffffffff must count as the largest id, not as -1.
// Likewise byte 0xc3 is 195 and sorts after `Z` (90); as a signed char it would be negative and
// sort first.
TEST(TypeKeyOrder, ByteOrderThenId) {
  EXPECT_LT((TypeKey{"B", 9}), (TypeKey{"a", 0}));     // upper case first
  EXPECT_LT((TypeKey{"Ab", 9}), (TypeKey{"Abc", 0}));  // a prefix first
  EXPECT_LT((TypeKey{"LMUDriverMeta", 9}), (TypeKey{"LicenseInfo", 0}));
  EXPECT_LT((TypeKey{"RF2Extras", 9}), (TypeKey{"ReplayPositionInfo", 0}));
  EXPECT_LT((TypeKey{"Same", 1}), (TypeKey{"Same", 2}));
  EXPECT_LT((TypeKey{"Same", 2}), (TypeKey{"Same", 0xffffffffffffffffull}));
  EXPECT_LT((TypeKey{"Z", 0}), (TypeKey{"\xc3\x84", 0}));  // bytes compare unsigned
}

// Puts the same key in the struct body and in the outer record, so both identify one type.
NamedTypeDescription empty_struct(const TypeKey& key) {
  return {key.name, "", std::nullopt, TypeDescription{StructType{key, {}}}, key, "here:1:1"};
}

// `contains` reports a placeholder but `find` returns null until `complete` is called, so
// unfinished descriptions stay hidden. Completing replaces the entry rather than adding a second
// one, hence one item in the creation order.
TEST(TypeRegistry, PlaceholderThenComplete) {
  TypeRegistry registry;
  const TypeKey key{"Thing", 1};
  registry.insert_placeholder(key);
  EXPECT_TRUE(registry.contains(key));
  EXPECT_TRUE(registry.is_placeholder(key));
  EXPECT_EQ(registry.find("Thing"), nullptr);
  registry.complete(empty_struct(key));
  EXPECT_FALSE(registry.is_placeholder(key));
  ASSERT_NE(registry.find("Thing"), nullptr);
  // A second placeholder does not wipe a complete entry.
  registry.insert_placeholder(key);
  EXPECT_FALSE(registry.is_placeholder(key));
  EXPECT_EQ(registry.creation_order().size(), 1u);
}

TEST(TypeRegistry, CompleteWithoutPlaceholderInserts) {
  TypeRegistry registry;
  registry.complete(empty_struct({"Late", 3}));
  EXPECT_NE(registry.find("Late"), nullptr);
  EXPECT_EQ(registry.creation_order().size(), 1u);
}

// A type that refers to itself finds its own placeholder and gets a plain reference.
TEST(TypeRegistry, SelfReferenceEndsAtThePlaceholder) {
  TypeRegistry registry;
  const TypeKey key{"Node", 7};
  int builds = 0;
  // `std::function` gives the lambda a declared type, so it can call itself by name. It captures
  // by reference, so `key`, `builds` and `reference` must outlive its calls.
  std::function<TypeDescription(TypeRegistry&)> reference = [&](TypeRegistry& r) {
    return register_named(r, key, [&](TypeRegistry& inner) {
      ++builds;
      std::vector<FieldDescription> fields;
      fields.push_back(
          FieldDescription{"next", "", std::nullopt, false, false, nullable(reference(inner))});
      return NamedTypeDescription{key.name,     " A node",
                                  std::nullopt, TypeDescription{StructType{key, std::move(fields)}},
                                  key,          "n:1:1"};
    });
  };
  // The first call runs the builder, whose nested call meets the placeholder and returns a
  // reference without building again. The second finds the finished entry, so `builds` stays at 1.
  EXPECT_EQ(reference(registry), reference_to(key));
  EXPECT_EQ(reference(registry), reference_to(key));
  EXPECT_EQ(builds, 1);
  const NamedTypeDescription* node = registry.find("Node");
  ASSERT_NE(node, nullptr);
  const auto& field = std::get<StructType>(node->body.node).fields.at(0);
  EXPECT_EQ(*field.type, nullable(reference_to(key)));
}

TEST(TypeRegistry, InPlaceStackLimit) {
  TypeRegistry registry;
  const TypeKey key{"Outer", 1};
  for (std::size_t i = 0; i < kInPlaceStackLimit; ++i) {
    ASSERT_TRUE(registry.push_in_place(key)) << i;
  }
  // The push beyond the limit fails and leaves the stack at its full size, so a refused push needs
  // no matching pop.
  const auto overflow = registry.push_in_place(key);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "Type recursion limit exceeded!");
  EXPECT_EQ(registry.in_place_stack().size(), kInPlaceStackLimit);
  // Pops three times more than was pushed; the extra pops on an empty stack must do nothing.
  for (std::size_t i = 0; i < kInPlaceStackLimit + 3; ++i) registry.pop_in_place();
  EXPECT_TRUE(registry.in_place_stack().empty());
}

TEST(TypeDescriptionValues, DeepCopiesCompareEqual) {
  const TypeDescription original =
      list_of(nullable(map_of(primitive(Primitive::String), primitive(Primitive::F32))), 4);
  TypeDescription copy = original;
  EXPECT_EQ(copy, original);
  // Reassigning the copy must leave `original` untouched, which would fail if the two shared
  // nested nodes.
  copy = list_of(primitive(Primitive::Bool));
  EXPECT_NE(copy, original);
  // A list's length is part of its identity: 4 differs from 3, and a list without a length differs
  // from one of 4.
  EXPECT_NE(list_of(primitive(Primitive::F32), 4), list_of(primitive(Primitive::F32), 3));
  EXPECT_NE(list_of(primitive(Primitive::F32)), list_of(primitive(Primitive::F32), 4));
  // A moved-from description stays usable.
  TypeDescription moved = std::move(copy);
  // Copies the moved-from object and compares the two with each other, without assuming what the
  // move left behind.
  const TypeDescription again = copy;
  EXPECT_EQ(again, copy);
  EXPECT_EQ(moved, list_of(primitive(Primitive::Bool)));
}

}  // namespace
}  // namespace sim_bridge
