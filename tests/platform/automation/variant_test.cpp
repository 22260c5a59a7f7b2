/*
 * Checks which kind a Variant reports for each type of value it is built from, and how it gives
 * access to byte arrays, held by value or by reference.
 */
#include "platform/automation/variant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/automation/dispatch.h"

namespace kelvaro::platform {
namespace {

// Adds nothing; it only gives make_shared a concrete dispatch object to hold.
class Nothing : public DispatchObject {};

TEST(VariantTest, KindOfEveryAlternative) {
  const ByteArray unsignedBytes{{1, 2}, 1, false};
  const ByteArray signedBytes{{1, 2}, 0, true};
  EXPECT_EQ(Variant().kind(), VariantKind::Empty);
  EXPECT_TRUE(Variant().empty());
  EXPECT_EQ(Variant::MakeNull().kind(), VariantKind::Null);
  // The C++ type picks the kind, not the number: 3 as std::int32_t is Int32, 3.0 is Double.
  EXPECT_EQ(Variant(std::int32_t{3}).kind(), VariantKind::Int32);
  EXPECT_EQ(Variant(3.0).kind(), VariantKind::Double);
  EXPECT_EQ(Variant(true).kind(), VariantKind::Bool);
  // A string literal decays to a pointer, which converts implicitly to bool, so this guards
  // against text being stored as Bool.
  EXPECT_EQ(Variant(u"x").kind(), VariantKind::String);
  EXPECT_EQ(Variant::MakeDate(1).kind(), VariantKind::Date);
  EXPECT_EQ(Variant(unsignedBytes).kind(), VariantKind::ByteArray);
  EXPECT_EQ(Variant(signedBytes).kind(), VariantKind::SByteArray);
  EXPECT_EQ(Variant(std::make_shared<Nothing>()).kind(), VariantKind::Object);

  // By reference: the kind of the array referred to, and the array itself.
  const Variant ref(Variant::ByteArrayRef{&signedBytes});
  EXPECT_TRUE(ref.byRef());
  EXPECT_EQ(ref.kind(), VariantKind::SByteArray);
  EXPECT_EQ(ref.asByteArray(), &signedBytes);
  // A reference to no array still has a kind, ByteArray, so callers must check asByteArray() for
  // null.
  const Variant unset(Variant::ByteArrayRef{nullptr});
  EXPECT_EQ(unset.kind(), VariantKind::ByteArray);
  EXPECT_EQ(unset.asByteArray(), nullptr);
  EXPECT_EQ(Variant(unsignedBytes).asByteArray()->data, unsignedBytes.data);
  EXPECT_EQ(Variant(3.0).asByteArray(), nullptr);
}

}  // namespace
}  // namespace kelvaro::platform
