/*
 * Drives AutomationObject against in-process test classes and checks both what the caller gets
 * back and what the object saw. SetUp opens an apartment and registers the classes, since Create
 * needs both, and TearDown undoes the two steps. Echo is the well-behaved object: its Invoke
 * override notes the flags and locale, then the base class dispatches to the lambdas set up in the
 * constructor; Hostile throws instead. Tests reach an Echo through Create and lastCreated, or wrap
 * one directly with MakeEcho, then compare results with its fields. The last tests call the free
 * Variant functions without a holder.
 */
#include "support/automation_object.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/automation/apartment.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/locale_id.h"
#include "platform/codepage/codepage.h"

namespace kelvaro {
namespace {

using platform::ByteArray;
using platform::Clsid;
using platform::Dispatch;
using platform::DispId;
using platform::HResult;
using platform::S_OK;
using platform::VariantKind;

// "中文" in code page 936.
const Text kZhongWen("\xD6\xD0\xCE\xC4");

// A test object with members of every kind. It records the flags and locale of every call.
class Echo : public platform::DispatchObject {
 public:
  // The two numbers after a method name are the fewest and the most arguments it takes. The
  // lambdas index args without checking, so they rely on the base class to refuse a wrong count
  // first.
  Echo() {
    AddMethod(u"Echo", 1, 1, [](std::span<const Variant> args, Variant& result) {
      result = args[0];
      return S_OK;
    });
    // Without arguments the result is an empty string, not an empty Variant.
    AddMethod(u"Concat", 0, 3, [](std::span<const Variant> args, Variant& result) {
      std::u16string all;
      for (const Variant& a : args) {
        all += a.asString();
      }
      result = Variant(all);
      return S_OK;
    });
    // Fails through its result code and throws nothing; Hostile covers exceptions.
    AddMethod(u"Fail", 0, 0,
              [](std::span<const Variant>, Variant&) { return platform::DISP_E_EXCEPTION; });
    // Succeeds without touching result, to show what the caller gets when a method returns
    // nothing.
    AddMethod(u"Nothing", 0, 0, [](std::span<const Variant>, Variant&) { return S_OK; });
    AddMethod(u"Null", 0, 0, [](std::span<const Variant>, Variant& result) {
      result = Variant::MakeNull();
      return S_OK;
    });
    // The result shares ownership of this Echo. That works only for one built by Make, since self
    // is otherwise empty and the lock gives a null pointer.
    AddMethod(u"Self", 0, 0, [this](std::span<const Variant>, Variant& result) {
      result = Variant(std::shared_ptr<Dispatch>(self.lock()));
      return S_OK;
    });
    AddPropertyGet(u"Value", [this](std::span<const Variant>, Variant& result) {
      result = value;
      return S_OK;
    });
    AddPropertyPut(u"Value", [this](std::span<const Variant> args, Variant&) {
      value = args[0];
      return S_OK;
    });
    // Has no matching put, so a write to it must fail.
    AddPropertyGet(u"ReadOnly", [](std::span<const Variant>, Variant& result) {
      result = Variant(std::int32_t{1});
      return S_OK;
    });
    // The trailing 1 is the number of indices. A get receives the index alone, a put the index and
    // then the value, so a write of {6, "six"} stores args[1] in cells[6]. The index must lie in 0
    // to 7, the extent of cells.
    AddPropertyGet(
        u"Cell",
        [this](std::span<const Variant> args, Variant& result) {
          result = cells[static_cast<std::size_t>(args[0].asInt32())];
          return S_OK;
        },
        1);
    AddPropertyPut(
        u"Cell",
        [this](std::span<const Variant> args, Variant&) {
          cells[static_cast<std::size_t>(args[0].asInt32())] = args[1];
          return S_OK;
        },
        1);
  }

  // Notes the flags and locale before forwarding, so they are there even for a call that the base
  // class then refuses.
  HResult Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args, Variant* result,
                 std::int32_t lcid) override {
    lastFlags = flags;
    lastLcid = lcid;
    return DispatchObject::Invoke(id, flags, args, result, lcid);
  }
  // The factory can set runResult beforehand, which lets a test make creation fail after the
  // object already exists.
  HResult Run() override {
    ++runs;
    return runResult;
  }

  // The constructor cannot fill self, because no shared_ptr owns the object yet. Use Make wherever
  // the Self method may be called.
  static std::shared_ptr<Echo> Make() {
    auto echo = std::make_shared<Echo>();
    echo->self = echo;
    return echo;
  }

  // Weak, because a strong pointer to itself would keep the Echo alive for good and the tests that
  // wait for its release would fail.
  std::weak_ptr<Echo> self;
  Variant value;
  Variant cells[8];
  std::uint32_t lastFlags = 0;
  std::int32_t lastLcid = 0;
  int runs = 0;
  HResult runResult = S_OK;
};

// An object written directly against Dispatch that throws from everything.
class Hostile : public Dispatch {
 public:
  // Lets a test choose the stage that throws: "Bind" fails while the name is looked up, and every
  // other name gets id 1 and fails later in Invoke.
  HResult GetIdOfName(std::u16string_view name, DispId& id) override {
    if (name == u"Bind") {
      throw std::runtime_error("bind");
    }
    id = 1;
    return S_OK;
  }
  HResult Invoke(DispId, std::uint32_t, std::span<const Variant>, Variant*, std::int32_t) override {
    throw std::runtime_error("invoke");
  }
};

constexpr char16_t kEchoClsid[] = u"{3F2C9A10-7B44-4E0D-A6C2-91D3E5F70B01}";

// Registers the test classes and gives the test an apartment on its thread.
class AutomationObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::CoInitialize(nullptr);
    // The factory captures the fixture, so it must not outlive the test; TearDown removes it. It
    // keeps only a weak reference, leaving the caller as the owner.
    platform::RegisterClass(u"Kelvaro.Test.Echo", Clsid{kEchoClsid}, [this] {
      auto echo = Echo::Make();
      lastCreated = echo;
      return echo;
    });
    // Serves only the local contexts and says so with E_INVALIDARG, as some servers do.
    platform::RegisterClass(
        u"Kelvaro.Test.LocalOnly", Clsid{u"{3F2C9A10-7B44-4E0D-A6C2-91D3E5F70B02}"},
        [this](std::uint32_t context, std::shared_ptr<Dispatch>& out) -> HResult {
          // Recorded before the decision, so refused attempts are listed too. CLSCTX_ALL contains
          // the remote bit and is refused; the same request without that bit gets an Echo.
          contexts.push_back(context);
          if ((context & platform::CLSCTX_REMOTE_SERVER) != 0) {
            return platform::E_INVALIDARG;
          }
          out = Echo::Make();
          return S_OK;
        });
    // Refuses whatever context it is given, which shows that Create gives up instead of retrying
    // without end.
    platform::RegisterClass(u"Kelvaro.Test.Stubborn",
                            Clsid{u"{3F2C9A10-7B44-4E0D-A6C2-91D3E5F70B03}"},
                            [this](std::uint32_t context, std::shared_ptr<Dispatch>&) -> HResult {
                              contexts.push_back(context);
                              return platform::E_INVALIDARG;
                            });
    // The factory succeeds but Run returns E_FAIL, so creation fails at its last step.
    platform::RegisterClass(u"Kelvaro.Test.NotRunning",
                            Clsid{u"{3F2C9A10-7B44-4E0D-A6C2-91D3E5F70B04}"}, [] {
                              auto echo = Echo::Make();
                              echo->runResult = platform::E_FAIL;
                              return echo;
                            });
  }
  // Unregistering drops the factories that point into this fixture and frees the names for the
  // next SetUp. CoUninitialize pairs with the CoInitialize there.
  void TearDown() override {
    for (const char16_t* progId : {u"Kelvaro.Test.Echo", u"Kelvaro.Test.LocalOnly",
                                   u"Kelvaro.Test.Stubborn", u"Kelvaro.Test.NotRunning"}) {
      platform::UnregisterClass(progId);
    }
    platform::CoUninitialize();
  }

  // A holder of a fresh Echo, and the Echo itself for looking inside.
  std::pair<AutomationObject, std::shared_ptr<Echo>> MakeEcho() {
    // Goes round Create and the registry, so lastCreated stays unset. The returned Echo pointer is
    // a second owner: the object outlives a cleared holder until that pointer goes as well.
    auto echo = Echo::Make();
    return {AutomationObject(echo), echo};
  }

  // Weak, so that tests can see when the holder lets the object go.
  std::weak_ptr<Echo> lastCreated;
  // One entry per creation attempt on LocalOnly or Stubborn, in order; the other factories add
  // nothing.
  std::vector<std::uint32_t> contexts;
};

TEST_F(AutomationObjectTest, CreatesByProgramIdentifierOrClassId) {
  AutomationObject object;
  EXPECT_TRUE(object.IsEmpty());
  // Registered as "Kelvaro.Test.Echo": program identifiers match without regard to case, and so do
  // the hex digits of the class id below.
  ASSERT_TRUE(object.Create("kelvaro.test.ECHO"));
  EXPECT_FALSE(object.IsEmpty());
  EXPECT_EQ(object.dispatch(), lastCreated.lock());
  EXPECT_EQ(lastCreated.lock()->runs, 1) << "a created object is put into its running state";

  AutomationObject byClsid;
  ASSERT_TRUE(byClsid.Create("{3f2c9a10-7b44-4e0d-a6c2-91d3e5f70b01}"));
  EXPECT_NE(dynamic_cast<Echo*>(byClsid.dispatch().get()), nullptr);
  // Each Create makes an object of its own, even for the same class.
  EXPECT_NE(byClsid.dispatch(), object.dispatch());
}

TEST_F(AutomationObjectTest, CreateReplacesTheHeldObjectOnlyOnSuccess) {
  AutomationObject object;
  ASSERT_TRUE(object.Create("Kelvaro.Test.Echo"));
  const std::weak_ptr<Echo> first = lastCreated;
  // A second owner keeps the first object alive, so its address cannot be reused and the
  // comparisons below stay meaningful.
  auto held = object.dispatch();

  // The names fail at different stages: some are not found or not well formed, Stubborn's factory
  // refuses, and NotRunning fails only once its object has been made. The old object must survive
  // even that last case.
  for (const char* failing :
       {"Kelvaro.Test.Missing", "", "{3F2C9A10-7B44-4E0D-A6C2-91D3E5F70BFF}", "{not a class id}",
        "Kelvaro.Test.Stubborn", "Kelvaro.Test.NotRunning"}) {
    SCOPED_TRACE(failing);
    EXPECT_FALSE(object.Create(failing));
    EXPECT_EQ(object.dispatch(), held) << "a failed Create changed the holder";
  }

  ASSERT_TRUE(object.Create("Kelvaro.Test.Echo"));
  // The holder has dropped its share by now, so held is the only owner left and resetting it must
  // destroy the first Echo.
  EXPECT_NE(object.dispatch(), held);
  EXPECT_FALSE(first.expired()) << "the local copy still shares it";
  held.reset();
  EXPECT_TRUE(first.expired()) << "the replaced object was released";

  AutomationObject empty;
  EXPECT_FALSE(empty.Create("Kelvaro.Test.Missing"));
  EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(AutomationObjectTest, RetriesWithTheLocalContextsOnInvalidArgument) {
  // The contexts of CLSCTX_ALL without the remote server, which is what the second attempt must
  // ask for.
  constexpr std::uint32_t kLocal = platform::CLSCTX_INPROC_SERVER |
                                   platform::CLSCTX_INPROC_HANDLER | platform::CLSCTX_LOCAL_SERVER;
  AutomationObject object;
  EXPECT_TRUE(object.Create("Kelvaro.Test.LocalOnly"));
  EXPECT_EQ(contexts, (std::vector<std::uint32_t>{platform::CLSCTX_ALL, kLocal}));

  // The list grows through the whole test, so it is emptied before each further check.
  contexts.clear();
  AutomationObject stubborn;
  EXPECT_FALSE(stubborn.Create("Kelvaro.Test.Stubborn"));
  EXPECT_EQ(contexts, (std::vector<std::uint32_t>{platform::CLSCTX_ALL, kLocal}))
      << "exactly one retry";
  EXPECT_TRUE(stubborn.IsEmpty());

  contexts.clear();
  EXPECT_TRUE(object.Create("Kelvaro.Test.Echo"));
  EXPECT_TRUE(contexts.empty());
}

TEST_F(AutomationObjectTest, CreateNeedsAnApartmentOnTheCallingThread) {
  // Both start at the opposite of what is expected, so a thread that never assigned them would
  // fail the test. They are read only after join, which makes the plain variables sound.
  bool created = true, emptyAfter = false;
  std::thread([&] {
    AutomationObject object;
    created = object.Create("Kelvaro.Test.Echo");
    emptyAfter = object.IsEmpty();
  }).join();
  EXPECT_FALSE(created);
  EXPECT_TRUE(emptyAfter);

  // The fixture's apartment belongs to the main thread and does not count here, so this thread
  // opens one itself.
  std::thread([&] {
    platform::CoInitialize(nullptr);
    AutomationObject object;
    created = object.Create("Kelvaro.Test.Echo");
    // The object has to be released while the apartment is still open; leaving it to the
    // destructor would release it after CoUninitialize.
    object.Clear();
    platform::CoUninitialize();
  }).join();
  EXPECT_TRUE(created);
}

TEST_F(AutomationObjectTest, CallsConvertResultsToTheKindAskedFor) {
  auto [object, echo] = MakeEcho();
  // The bytes D6 D0 CE C4 go out as U+4E2D U+6587 and must come back as the same four bytes.
  EXPECT_EQ(object.CallText("Echo", {kZhongWen}), kZhongWen);
  EXPECT_EQ(echo->lastFlags, platform::DISPATCH_METHOD);
  // Every call passes the program's locale, Chinese (PRC), whose code page is the one Text is in.
  EXPECT_EQ(echo->lastLcid, platform::kLocaleChinesePrc);

  EXPECT_EQ(object.CallText("Echo", {std::int32_t{42}}), Text("42"));
  EXPECT_EQ(object.CallText("echo", {0.1}), Text("0.1"));
  EXPECT_EQ(object.CallText("ECHO", {true}), Text("True"));
  EXPECT_EQ(object.CallNumber("Echo", {"42.5"}), 42.5);
  // Automation's true is a 16-bit value with all bits set, which reads as -1 when made a number.
  EXPECT_EQ(object.CallNumber("Echo", {true}), -1);
  EXPECT_EQ(object.CallNumber("Echo", {std::int32_t{-7}}), -7);
  // Text is understood both as a truth word in any case and as a number, so "0" below is false;
  // any number but zero is true.
  EXPECT_TRUE(object.CallTruth("Echo", {"TRUE"}));
  EXPECT_TRUE(object.CallTruth("Echo", {std::int32_t{3}}));
  EXPECT_FALSE(object.CallTruth("Echo", {"0"}));
  // The literal is split because a hex escape takes in every hex digit that follows: "\xC4b" would
  // be read as one escape.
  EXPECT_EQ(object.CallText("Concat", {"a", kZhongWen, "b"}), Text("a\xD6\xD0\xCE\xC4"
                                                                   "b"));
  EXPECT_EQ(object.CallText("Concat"), Text());
  object.Call("Echo", {"x"});
  EXPECT_EQ(echo->lastFlags, platform::DISPATCH_METHOD);

  // Variants go as they are and come back as they are.
  const Variant date = Variant::MakeDate(45292.5);
  EXPECT_EQ(object.CallVariant("Echo", {date}), date);
  EXPECT_EQ(object.CallVariant("Echo", {Variant(u"\u4E2D")}), Variant(u"\u4E2D"));
}

TEST_F(AutomationObjectTest, TextCrossesAsUtf16FromCodePage936) {
  auto [object, echo] = MakeEcho();
  ASSERT_TRUE(object.Write("Value", {kZhongWen}));
  EXPECT_EQ(echo->value, Variant(u"\u4E2D\u6587"));
  EXPECT_TRUE(object.Write("Value", {"plain"}));
  EXPECT_EQ(echo->value, Variant(u"plain"));

  // Back: characters code page 936 lacks become "?", and Text ends at a zero byte.
  echo->value = Variant(u"a\u0E01b");
  EXPECT_EQ(object.ReadText("Value"), Text("a?b"));
  // The length is given because the literal holds a zero in the middle. All five units reach the
  // property, and reading them as Text keeps "ab" and drops the rest.
  echo->value = Variant(std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(object.ReadText("Value"), Text("ab"));
  // A name is converted too, and binds without regard to case.
  EXPECT_EQ(object.ReadText("VALUE"), Text("ab"));
}

TEST_F(AutomationObjectTest, ReadsAndWritesProperties) {
  auto [object, echo] = MakeEcho();
  // The property keeps the integer itself. Conversion happens on each read, so one stored 200
  // comes back below as a number, as text and as an unchanged integer Variant.
  EXPECT_TRUE(object.Write("Value", {std::int32_t{200}}));
  EXPECT_EQ(echo->lastFlags, platform::DISPATCH_PROPERTYPUT);
  EXPECT_EQ(object.ReadNumber("Value"), 200);
  EXPECT_EQ(echo->lastFlags, platform::DISPATCH_PROPERTYGET);
  EXPECT_EQ(object.ReadText("Value"), Text("200"));
  EXPECT_EQ(object.ReadVariant("Value"), Variant(std::int32_t{200}));

  // An indexed property: the indices come first, the value last.
  EXPECT_TRUE(object.Write("Cell", {std::int32_t{6}, "six"}));
  EXPECT_EQ(echo->cells[6], Variant(u"six"));
  EXPECT_EQ(object.ReadText("Cell", {std::int32_t{6}}), Text("six"));
  EXPECT_EQ(object.ReadVariant("Cell", {std::int32_t{6}}), Variant(u"six"));
}

TEST_F(AutomationObjectTest, EveryFailureGivesTheEmptyValue) {
  auto [object, echo] = MakeEcho();
  // Serves twice: as text that cannot become a number, and as a marker that the refused writes
  // further down must leave in place.
  echo->value = Variant(u"not a number");
  struct Case {
    const char* name;
    Text member;
    std::vector<Variant> args;
  };
  // Each of these fails as a call and, where it reaches the object, as a read.
  const Case cases[] = {
      {.name = "unknown name", .member = "Missing", .args = {}},
      {.name = "surplus arguments", .member = "Echo", .args = {Variant(u"a"), Variant(u"b")}},
      {.name = "missing argument", .member = "Echo", .args = {}},
      {.name = "failing call", .member = "Fail", .args = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant variant = Variant(u"x");
    // initializer_list cannot be built at run time, so the argument counts are spelt out.
    auto callText = [&] {
      // Handles at most two arguments; a case with three would silently lose the last one unless a
      // branch is added.
      return c.args.empty()       ? object.CallText(c.member)
             : c.args.size() == 1 ? object.CallText(c.member, {c.args[0]})
                                  : object.CallText(c.member, {c.args[0], c.args[1]});
    };
    EXPECT_EQ(callText(), Text());
    // Only cases without arguments go through the other result kinds, since these calls pass none.
    if (c.args.empty()) {
      EXPECT_EQ(object.CallNumber(c.member), 0);
      EXPECT_FALSE(object.CallTruth(c.member));
      EXPECT_TRUE(object.CallVariant(c.member).empty());
    }
  }
  // Results that cannot be changed to the kind asked for.
  EXPECT_EQ(object.CallText("Null"), Text());
  EXPECT_EQ(object.CallNumber("Null"), 0);
  EXPECT_FALSE(object.CallTruth("Null"));
  // Null is not the same as an empty Variant, and CallVariant must keep the difference.
  EXPECT_EQ(object.CallVariant("Null").kind(), VariantKind::Null) << "a Variant is not converted";
  EXPECT_EQ(object.CallText("Self"), Text());
  EXPECT_FALSE(object.CallTruth("Self"));
  EXPECT_EQ(object.ReadNumber("Value"), 0);
  // The byte array comes back intact from Echo but has no text form, so the bytes of "ab" must not
  // show up as text.
  EXPECT_EQ(object.CallText("Echo", {BytesToVariant(Bytes(std::string_view("ab")))}), Text());
  // A call that succeeds with no result gives the empty value's conversions.
  EXPECT_EQ(object.CallText("Nothing"), Text());
  EXPECT_EQ(object.CallNumber("Nothing"), 0);

  // Reading a method, calling a property, writing what cannot be written.
  EXPECT_EQ(object.ReadText("Echo", {"a"}), Text());
  // A member answers only to the kind of access it was registered for: Echo has no get and Value
  // is no method.
  EXPECT_EQ(object.CallText("Value"), Text());
  EXPECT_FALSE(object.Write("ReadOnly", {std::int32_t{1}}));
  EXPECT_FALSE(object.Write("Missing", {std::int32_t{1}}));
  EXPECT_FALSE(object.Write("Value", {}));
  EXPECT_FALSE(object.Write("Value", {std::int32_t{1}, std::int32_t{2}}));
  // The single argument would have to be both index and value; Cell needs two.
  EXPECT_FALSE(object.Write("Cell", {"no index"}));
  EXPECT_EQ(echo->value, Variant(u"not a number")) << "a failed write changed the value";

  // An empty holder.
  AutomationObject empty;
  // Returns nothing to compare; it only has to come back without touching an object.
  empty.Call("Echo", {"x"});
  EXPECT_EQ(empty.CallText("Echo", {"x"}), Text());
  EXPECT_EQ(empty.CallNumber("Echo", {"1"}), 0);
  EXPECT_FALSE(empty.CallTruth("Echo", {"true"}));
  EXPECT_TRUE(empty.CallVariant("Echo", {"x"}).empty());
  EXPECT_EQ(empty.ReadText("Value"), Text());
  EXPECT_EQ(empty.ReadNumber("Value"), 0);
  EXPECT_TRUE(empty.ReadVariant("Value").empty());
  EXPECT_FALSE(empty.Write("Value", {"x"}));
}

TEST_F(AutomationObjectTest, ObjectsThatThrowFailSilently) {
  AutomationObject object(std::make_shared<Hostile>());
  // Throws during name lookup, while "Anything" gets through lookup and throws in Invoke. Both
  // must end in the empty value, with no exception reaching the caller.
  EXPECT_EQ(object.CallText("Bind"), Text());
  EXPECT_EQ(object.CallText("Anything", {"x"}), Text());
  EXPECT_FALSE(object.Write("Anything", {"x"}));
  EXPECT_TRUE(object.ReadVariant("Anything").empty());
}

TEST_F(AutomationObjectTest, CopiesShareTheObject) {
  std::weak_ptr<Echo> watch;
  {
    AutomationObject original;
    {
      // The inner scope ends made and echo, leaving original as the sole owner. Were echo still
      // alive, watch could not expire at the end.
      auto [made, echo] = MakeEcho();
      original = made;
      watch = echo;
    }
    AutomationObject copy = original;
    EXPECT_EQ(copy.dispatch(), original.dispatch());
    EXPECT_TRUE(copy.Write("Value", {"shared"}));
    EXPECT_EQ(original.ReadText("Value"), Text("shared"));

    original.Clear();
    EXPECT_TRUE(original.IsEmpty());
    EXPECT_FALSE(watch.expired()) << "the copy still holds it";
    EXPECT_EQ(copy.ReadText("Value"), Text("shared"));

    AutomationObject assigned;
    assigned = copy;
    // Now assigned alone keeps the object, and it goes at the end of this block.
    copy.Clear();
    EXPECT_EQ(assigned.ReadText("Value"), Text("shared"));
  }
  EXPECT_TRUE(watch.expired()) << "the last holder released it";
}

TEST_F(AutomationObjectTest, BytesGoIntoAnUnsignedArrayFromOne) {
  std::string all;
  // Runs through every byte value, so that zero and the values from 128 up, negative where char is
  // signed, are shown to pass unchanged.
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
  }
  const Bytes bytes(all);
  const Variant v = BytesToVariant(bytes);
  ASSERT_EQ(v.kind(), VariantKind::ByteArray);
  const ByteArray* array = v.asByteArray();
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->lowerBound, 1);
  EXPECT_FALSE(array->isSigned);
  ASSERT_EQ(array->data.size(), 256u);
  EXPECT_EQ(array->data[0], 0);
  EXPECT_EQ(array->data[255], 255);
  EXPECT_EQ(VariantToBytes(v), bytes);

  const Variant none = BytesToVariant(Bytes());
  // No bytes still give an array, of length zero and counted from one, and not an empty Variant.
  ASSERT_EQ(none.kind(), VariantKind::ByteArray);
  EXPECT_TRUE(none.asByteArray()->data.empty());
  EXPECT_EQ(none.asByteArray()->lowerBound, 1);
}

TEST_F(AutomationObjectTest, VariantToBytesTakesByteArraysOnly) {
  // The fields are the data, the lower bound and the signedness. The zero in the middle shows that
  // the length comes from the array and not from a terminator.
  const ByteArray unsignedBytes{{'a', 0, 'b'}, 0, false};
  // As signed bytes these are -1, -128 and 1, yet the bits must come out as they are. Neither
  // signedness nor the lower bound affects the result.
  const ByteArray signedBytes{{0xFF, 0x80, 1}, 1, true};
  EXPECT_EQ(VariantToBytes(Variant(unsignedBytes)), Bytes(std::string_view("a\0b", 3)));
  EXPECT_EQ(VariantToBytes(Variant(signedBytes)), Bytes(std::string_view("\xFF\x80\x01", 3)));
  // The reference form only points at the array, so the local it names must outlive the Variant.
  EXPECT_EQ(VariantToBytes(Variant(Variant::ByteArrayRef{&unsignedBytes})),
            Bytes(std::string_view("a\0b", 3)));
  EXPECT_EQ(VariantToBytes(Variant(Variant::ByteArrayRef{&signedBytes})),
            Bytes(std::string_view("\xFF\x80\x01", 3)));
  // Nothing here is converted: even the text "ab" gives no bytes, and a reference to no array
  // counts as empty too.
  for (const Variant& other : {Variant(), Variant::MakeNull(), Variant(u"ab"),
                               Variant(std::int32_t{5}), Variant(Variant::ByteArrayRef{nullptr}),
                               Variant(std::shared_ptr<Dispatch>(Echo::Make()))}) {
    EXPECT_TRUE(VariantToBytes(other).empty());
  }
}

TEST_F(AutomationObjectTest, VariantToTextTable) {
  struct Row {
    const char* name;
    Variant value;
    Text text;
  };
  // Dates count days from 30 December 1899, with the time as a fraction: 45292 is 1 January 2024
  // and .5 is noon. The last four rows have no text form and give empty Text.
  const Row rows[] = {
      {.name = "string", .value = Variant(u"\u4E2D\u6587"), .text = kZhongWen},
      {.name = "integer", .value = Variant(std::int32_t{-3}), .text = Text("-3")},
      {.name = "double", .value = Variant(0.1), .text = Text("0.1")},
      {.name = "large double", .value = Variant(1e21), .text = Text("1E+21")},
      {.name = "truth", .value = Variant(false), .text = Text("False")},
      {.name = "date", .value = Variant::MakeDate(45292.5), .text = Text("2024/1/1 12:00:00")},
      {.name = "empty", .value = Variant(), .text = Text()},
      {.name = "null", .value = Variant::MakeNull(), .text = Text()},
      {.name = "bytes", .value = BytesToVariant(Bytes(std::string_view("ab"))), .text = Text()},
      {.name = "object", .value = Variant(std::shared_ptr<Dispatch>(Echo::Make())), .text = Text()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VariantToText(row.value), row.text);
  }
}

TEST_F(AutomationObjectTest, VariantClearEmpties) {
  Variant v = BytesToVariant(Bytes(std::string_view("abc")));
  VariantClear(v);
  EXPECT_TRUE(v.empty());
  // The Variant is the only owner of this Echo, so watch expires only if clearing really drops the
  // share.
  Variant o(std::shared_ptr<Dispatch>(Echo::Make()));
  std::weak_ptr<Dispatch> watch = o.asObject();
  VariantClear(o);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kelvaro
