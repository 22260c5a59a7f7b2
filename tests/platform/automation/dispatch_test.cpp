/*
 * Checks how a dispatch object turns member names into ids and decides, from the kind of call and
 * the argument count, whether a handler runs. The tests drive a Counter in two steps: GetIdOfName
 * yields an id, then Invoke takes that id with flags, arguments and an optional result. Counter's
 * handlers bump `ran` before doing anything else, so a refusal can be told from a handler that ran
 * and failed. Each test builds its own Counter, because calls change its totals and items.
 */
#include "platform/automation/dispatch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/locale_id.h"
#include "platform/codepage/codepage.h"
#include "test_objects.h"

namespace kelvaro::platform {
namespace {

using test::Counter;

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function with a value. After
// a failed lookup the test goes on with whatever id the call left, and the trace names the member.
DispId IdOf(Dispatch& object, std::u16string_view name) {
  DispId id = DISPID_UNKNOWN;
  EXPECT_EQ(object.GetIdOfName(name, id), S_OK) << Utf16ToUtf8(name);
  return id;
}

TEST(DispatchObjectTest, NamesBindWithoutRegardToCase) {
  Counter counter;
  const DispId add = IdOf(counter, u"Add");
  EXPECT_EQ(IdOf(counter, u"ADD"), add);
  EXPECT_EQ(IdOf(counter, u"add"), add);
  // A read and a write of one property are one member, whatever case each was added with.
  EXPECT_EQ(IdOf(counter, u"TOTAL"), IdOf(counter, u"Total"));
  EXPECT_NE(IdOf(counter, u"Total"), add);

  // Starts at 5, a value that is not DISPID_UNKNOWN, so the check below proves that a failed
  // lookup overwrites the caller's id.
  DispId id = 5;
  EXPECT_EQ(counter.GetIdOfName(u"Subtract", id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  EXPECT_EQ(counter.GetIdOfName(u"", id), DISP_E_UNKNOWNNAME);
  // "Ad" is a prefix of "Add"; only whole names may match.
  EXPECT_EQ(counter.GetIdOfName(u"Ad", id), DISP_E_UNKNOWNNAME);
}

TEST(DispatchObjectTest, KindsAndArgumentCounts) {
  struct Row {
    const char* name;
    std::u16string member;
    std::uint32_t flags;
    // Counts what is passed in total, the new value of a property write included: writing Item
    // takes 2, one index and one value, while writing Total takes 1.
    int argc;
    HResult hr;
  };
  // Kind and count are separate refusals. Add accepts 1 to 2 arguments, so 0 and 3 give
  // DISP_E_BADPARAMCOUNT, while reading it as a property with a valid count of 1 gives
  // DISP_E_MEMBERNOTFOUND. Flags may be combined: METHOD with PROPERTYGET finds Total through its
  // read side.
  const Row rows[] = {
      {.name = "method, fewest", .member = u"Add", .flags = DISPATCH_METHOD, .argc = 1, .hr = S_OK},
      {.name = "method, most", .member = u"Add", .flags = DISPATCH_METHOD, .argc = 2, .hr = S_OK},
      {.name = "method, too few",
       .member = u"Add",
       .flags = DISPATCH_METHOD,
       .argc = 0,
       .hr = DISP_E_BADPARAMCOUNT},
      {.name = "method, too many",
       .member = u"Add",
       .flags = DISPATCH_METHOD,
       .argc = 3,
       .hr = DISP_E_BADPARAMCOUNT},
      {.name = "method read as property",
       .member = u"Add",
       .flags = DISPATCH_PROPERTYGET,
       .argc = 1,
       .hr = DISP_E_MEMBERNOTFOUND},
      {.name = "method written",
       .member = u"Add",
       .flags = DISPATCH_PROPERTYPUT,
       .argc = 1,
       .hr = DISP_E_MEMBERNOTFOUND},
      {.name = "property read",
       .member = u"Total",
       .flags = DISPATCH_PROPERTYGET,
       .argc = 0,
       .hr = S_OK},
      {.name = "property read with an index",
       .member = u"Total",
       .flags = DISPATCH_PROPERTYGET,
       .argc = 1,
       .hr = DISP_E_BADPARAMCOUNT},
      {.name = "property called",
       .member = u"Total",
       .flags = DISPATCH_METHOD,
       .argc = 0,
       .hr = DISP_E_MEMBERNOTFOUND},
      {.name = "property called or read",
       .member = u"Total",
       .flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET,
       .argc = 0,
       .hr = S_OK},
      {.name = "property written",
       .member = u"Total",
       .flags = DISPATCH_PROPERTYPUT,
       .argc = 1,
       .hr = S_OK},
      {.name = "property written without value",
       .member = u"Total",
       .flags = DISPATCH_PROPERTYPUT,
       .argc = 0,
       .hr = DISP_E_BADPARAMCOUNT},
      {.name = "property written with an index",
       .member = u"Total",
       .flags = DISPATCH_PROPERTYPUT,
       .argc = 2,
       .hr = DISP_E_BADPARAMCOUNT},
      {.name = "indexed read",
       .member = u"Item",
       .flags = DISPATCH_PROPERTYGET,
       .argc = 1,
       .hr = S_OK},
      {.name = "indexed read without index",
       .member = u"Item",
       .flags = DISPATCH_PROPERTYGET,
       .argc = 0,
       .hr = DISP_E_BADPARAMCOUNT},
      {.name = "indexed write",
       .member = u"Item",
       .flags = DISPATCH_PROPERTYPUT,
       .argc = 2,
       .hr = S_OK},
      {.name = "indexed write without index",
       .member = u"Item",
       .flags = DISPATCH_PROPERTYPUT,
       .argc = 1,
       .hr = DISP_E_BADPARAMCOUNT},
      {.name = "no flags", .member = u"Add", .flags = 0, .argc = 1, .hr = DISP_E_MEMBERNOTFOUND},
      {.name = "failing handler",
       .member = u"Fail",
       .flags = DISPATCH_METHOD,
       .argc = 0,
       .hr = E_FAIL},
      {.name = "throwing handler",
       .member = u"Throw",
       .flags = DISPATCH_METHOD,
       .argc = 0,
       .hr = DISP_E_EXCEPTION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new object for each row, so `ran` starts at 0 and can be compared with exactly 0 or 1.
    Counter counter;
    // Every argument is the Int32 1, which also serves as an index for Item: it stays inside the
    // four elements of `items`.
    const std::vector<Variant> args(static_cast<std::size_t>(row.argc), Variant(std::int32_t{1}));
    Variant result;
    EXPECT_EQ(
        counter.Invoke(IdOf(counter, row.member), row.flags, args, &result, kLocaleChinesePrc),
        row.hr);
    // A wrong kind or count is refused before any handler runs.
    const bool refused = row.hr == DISP_E_BADPARAMCOUNT || row.hr == DISP_E_MEMBERNOTFOUND;
    // The failing and throwing handlers count as run, since they add to `ran` before returning
    // E_FAIL or throwing.
    EXPECT_EQ(counter.ran, refused ? 0 : 1);
  }
}

TEST(DispatchObjectTest, InvokesWithArgumentsInOrder) {
  Counter counter;
  Variant result;
  // The handler reads args[0] as the index and args[1] as the value. Reversed, it would index
  // element 40 of a four-element array.
  const Variant put[] = {std::int32_t{2}, std::int32_t{40}};  // index, then value
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"item"), DISPATCH_PROPERTYPUT, put, nullptr, 0), S_OK);
  EXPECT_EQ(counter.items[2], 40);
  const Variant index[] = {std::int32_t{2}};
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"Item"), DISPATCH_PROPERTYGET, index, &result, 0), S_OK);
  EXPECT_EQ(result, Variant(std::int32_t{40}));
  const Variant two[] = {std::int32_t{3}, std::int32_t{4}};
  // Total starts at 0, so 3 + 4 gives 7. The same call again without a result pointer brings it to
  // 14, which shows that the handler still runs when its result is dropped.
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"Add"), DISPATCH_METHOD, two, &result, 0), S_OK);
  EXPECT_EQ(result, Variant(std::int32_t{7}));
  // A result nobody asked for is dropped.
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"Add"), DISPATCH_METHOD, two, nullptr, 0), S_OK);
  EXPECT_EQ(counter.total, 14);

  // An id that belongs to no member is reported like a wrong kind of call, and so is the
  // DISPID_UNKNOWN left by a failed lookup.
  EXPECT_EQ(counter.Invoke(99, DISPATCH_METHOD, {}, &result, 0), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(counter.Invoke(DISPID_UNKNOWN, DISPATCH_METHOD, {}, &result, 0), DISP_E_MEMBERNOTFOUND);
}

}  // namespace
}  // namespace kelvaro::platform
