#include "platform/automation/class_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/apartment.h"
#include "platform/codepage/codepage.h"
#include "test_objects.h"

namespace kelvaro::platform {
namespace {

using test::Counter;
using test::OnFreshThread;

constexpr char16_t kCounterClsid[] = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}";

// Gives each test a registered Counter class. RegisteringAgainReplaces and
// CreatesNewInstancesOfRegisteredClassesOnly drop that name themselves, so TearDown then
// unregisters a name that is already gone.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterClass(u"Kelvaro.Test.Counter", Clsid{kCounterClsid},
                  [] { return std::make_shared<Counter>(); });
  }
  void TearDown() override { UnregisterClass(u"Kelvaro.Test.Counter"); }
};

TEST_F(RegistryTest, ProgramIdentifiersAndClassIdTexts) {
  Clsid clsid;
  ASSERT_EQ(CLSIDFromProgID(u"kelvaro.test.COUNTER", clsid), S_OK);
  EXPECT_EQ(clsid.text, kCounterClsid);
  EXPECT_EQ(CLSIDFromProgID(u"Kelvaro.Test.Nothing", clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID(u"", clsid), CO_E_CLASSSTRING);

  ASSERT_EQ(CLSIDFromString(u"{6a1e0f3c-2b7d-4c11-9e3a-5d0b8c7f1a01}", clsid), S_OK);
  EXPECT_EQ(clsid.text, kCounterClsid);  // canonical, upper case
  // Well-formed but unknown parses; creating it is what fails.
  ASSERT_EQ(CLSIDFromString(u"{00000000-0000-0000-0000-000000000000}", clsid), S_OK);
  for (const char16_t* bad :
       {u"", u"{}", u"6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01",
        u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A0}", u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}x",
        u"{6A1E0F3C+2B7D-4C11-9E3A-5D0B8C7F1A01}", u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1AG1}",
        u"Kelvaro.Test.Counter"}) {
    SCOPED_TRACE(Utf16ToUtf8(bad));
    Clsid untouched{u"kept"};
    EXPECT_EQ(CLSIDFromString(bad, untouched), CO_E_CLASSSTRING);
    EXPECT_EQ(untouched.text, u"kept");
  }
}

// A fresh thread has no apartment, whatever the test thread holds, so the first call must be
// refused. The three attempts go from no apartment to an open one and back, which shows that the
// check is made at each creation and is not remembered from an earlier success.
TEST_F(RegistryTest, CreationNeedsAnApartment) {
  OnFreshThread([] {
    std::shared_ptr<Dispatch> object;
    EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    {
      ApartmentScope apartment;
      EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, object), S_OK);
      EXPECT_NE(object, nullptr);
    }
    // The object is let go first, so that the null check further down tells about the refused call
    // and not about the object made before.
    object.reset();
    EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
  });
}

TEST_F(RegistryTest, CreatesNewInstancesOfRegisteredClassesOnly) {
  ApartmentScope apartment;
  std::shared_ptr<Dispatch> a, b;
  ASSERT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, a), S_OK);
  ASSERT_EQ(
      CoCreateInstance(Clsid{u"{6a1e0f3c-2b7d-4c11-9e3a-5d0b8c7f1a01}"}, CLSCTX_INPROC_SERVER, b),
      S_OK);
  EXPECT_NE(a, b);
  EXPECT_NE(dynamic_cast<Counter*>(a.get()), nullptr);

  std::shared_ptr<Dispatch> none;
  EXPECT_EQ(CoCreateInstance(Clsid{u"{00000000-0000-0000-0000-000000000000}"}, CLSCTX_ALL, none),
            REGDB_E_CLASSNOTREG);
  // CoCreateInstance reports malformed text as a class that is not registered; CO_E_CLASSSTRING
  // comes from the CLSIDFrom calls.
  EXPECT_EQ(CoCreateInstance(Clsid{u"not a class id"}, CLSCTX_ALL, none), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, 0, none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);

  UnregisterClass(u"KELVARO.TEST.COUNTER");
  EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, none), REGDB_E_CLASSNOTREG);
  Clsid clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Kelvaro.Test.Counter", clsid), CO_E_CLASSSTRING);
}

// Two factory shapes are used: one gets the context and an output pointer and returns an HResult,
// the other takes nothing and returns the object. A result from the first kind reaches the caller
// as it stands, while a null object or an exception from the second becomes E_FAIL.
TEST_F(RegistryTest, FactoriesSeeTheContextAndMayRefuse) {
  ApartmentScope apartment;
  std::vector<std::uint32_t> asked;
  RegisterClass(u"Kelvaro.Test.Picky", Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A02}"},
                [&](std::uint32_t context, std::shared_ptr<Dispatch>& out) -> HResult {
                  asked.push_back(context);
                  // CLSCTX_ALL includes the remote bit, so the first call below is refused here;
                  // in-process plus local does not include it and gets an object.
                  if ((context & CLSCTX_REMOTE_SERVER) != 0) {
                    return E_INVALIDARG;
                  }
                  out = std::make_shared<Counter>();
                  return S_OK;
                });
  RegisterClass(u"Kelvaro.Test.Empty", Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A03}"},
                [] { return std::shared_ptr<Dispatch>(); });
  RegisterClass(u"Kelvaro.Test.Throws", Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A04}"},
                []() -> std::shared_ptr<Dispatch> { throw std::runtime_error("no"); });

  std::shared_ptr<Dispatch> object;
  EXPECT_EQ(CoCreateInstance(Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A02}"}, CLSCTX_ALL, object),
            E_INVALIDARG);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoCreateInstance(Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A02}"},
                             CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, object),
            S_OK);
  EXPECT_NE(object, nullptr);
  EXPECT_EQ(asked,
            (std::vector<std::uint32_t>{CLSCTX_ALL, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER}));

  std::shared_ptr<Dispatch> none;
  EXPECT_EQ(CoCreateInstance(Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A03}"}, CLSCTX_ALL, none),
            E_FAIL);
  EXPECT_EQ(CoCreateInstance(Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A04}"}, CLSCTX_ALL, none),
            E_FAIL);
  EXPECT_EQ(none, nullptr);
  // The Picky factory holds a reference to `asked`, so it has to leave the registry before that
  // vector goes out of scope.
  UnregisterClass(u"Kelvaro.Test.Picky");
  UnregisterClass(u"Kelvaro.Test.Empty");
  UnregisterClass(u"Kelvaro.Test.Throws");
}

// A registration is unique by name and by class id, so a new one pushes out whatever shares
// either. The first step keeps the id and changes the name; the second keeps the name, apart from
// case, and changes the id.
TEST_F(RegistryTest, RegisteringAgainReplaces) {
  ApartmentScope apartment;
  // The same class id under a new name: the old name goes.
  RegisterClass(u"Kelvaro.Test.Renamed", Clsid{u"{6a1e0f3c-2b7d-4c11-9e3a-5d0b8c7f1a01}"},
                [] { return std::make_shared<Counter>(); });
  Clsid clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Kelvaro.Test.Counter", clsid), CO_E_CLASSSTRING);
  ASSERT_EQ(CLSIDFromProgID(u"Kelvaro.Test.Renamed", clsid), S_OK);
  EXPECT_EQ(clsid.text, kCounterClsid);
  // The same name with a new class id.
  RegisterClass(u"KELVARO.TEST.RENAMED", Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A05}"},
                [] { return std::make_shared<Counter>(); });
  ASSERT_EQ(CLSIDFromProgID(u"Kelvaro.Test.Renamed", clsid), S_OK);
  EXPECT_EQ(clsid.text, u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A05}");
  std::shared_ptr<Dispatch> object;
  EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, object), REGDB_E_CLASSNOTREG);
  UnregisterClass(u"Kelvaro.Test.Renamed");
}

// Names of every length, short ones and ones longer than any fixed buffer, are found in any case.
TEST_F(RegistryTest, NamesOfAnyLengthAreFoundInAnyCase) {
  ApartmentScope apartment;
  for (const std::size_t length : {1, 63, 64, 65, 300}) {
    SCOPED_TRACE(length);
    std::u16string progId(length, u'a');
    progId.front() = u'K';
    std::u16string upper(length, u'A');
    upper.front() = u'k';
    RegisterClass(progId, Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A06}"},
                  [] { return std::make_shared<Counter>(); });
    Clsid clsid;
    ASSERT_EQ(CLSIDFromProgID(upper, clsid), S_OK);
    EXPECT_EQ(clsid.text, u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A06}");
    EXPECT_NE(ClassRegistrationSerial(upper), 0u);
    std::shared_ptr<Dispatch> object;
    EXPECT_EQ(CoCreateInstance(clsid, CLSCTX_ALL, object), S_OK);
    EXPECT_NE(object, nullptr);
    UnregisterClass(upper);
    EXPECT_EQ(CLSIDFromProgID(progId, clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(ClassRegistrationSerial(progId), 0u);
  }
}

// Six threads each run 200 rounds of register, look up, create, run and unregister under a name of
// their own, while all of them also create from the fixture's shared class. An entry lost on the
// way shows up as a failed call, counted at most once per round.
TEST_F(RegistryTest, ThreadsRegisterAndCreateAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      ApartmentScope apartment;
      // With t from 0 to 5 the digit runs from A to F, all of them hexadecimal; a seventh thread
      // would get G, which no class id accepts.
      char16_t digit = static_cast<char16_t>(u'A' + t);
      std::u16string progId = u"Kelvaro.Test.Thread";
      progId += digit;
      std::u16string clsid = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1B0?}";
      // Puts the digit in place of the question mark, the last character before the closing brace:
      // t = 2 gives the name ending in ThreadC and the id ending in 1B0C}.
      clsid[clsid.size() - 2] = digit;
      for (int i = 0; i < 200; ++i) {
        RegisterClass(progId, Clsid{clsid}, [] { return std::make_shared<Counter>(); });
        Clsid found;
        std::shared_ptr<Dispatch> mine, shared;
        if (CLSIDFromProgID(progId, found) != S_OK ||
            CoCreateInstance(found, CLSCTX_ALL, mine) != S_OK ||
            CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, shared) != S_OK ||
            OleRun(mine) != S_OK) {
          ++failures;
        }
        UnregisterClass(progId);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// OleRun hands back what the object's own Run returns, failure included, and refuses a null
// pointer itself.
TEST(OleRunTest, RunsTheObject) {
  const auto counter = std::make_shared<Counter>();
  EXPECT_EQ(OleRun(counter), S_OK);
  EXPECT_EQ(counter->runs, 1);
  counter->runResult = E_FAIL;
  EXPECT_EQ(OleRun(counter), E_FAIL);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

// Class id texts as CLSIDFromString reads them: the shape is fixed, hexadecimal digits come in
// either case and leave in upper case, and anything else is refused with `out` untouched.
TEST(ClassIdTextTest, Table) {
  struct Row {
    const char* name;
    std::u16string text;
    HResult hr;
    std::u16string canonical;  // expected when hr succeeds
  };
  // A well-formed text has 38 characters: 32 digits, 4 hyphens and 2 braces. Several of the bad
  // rows keep that length, such as the moved hyphen, the zeros in place of hyphens and the
  // full-width digit, so a check on length alone would let them through.
  const Row rows[] = {
      {.name = "canonical",
       .text = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}",
       .hr = S_OK,
       .canonical = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}"},
      {.name = "lower case",
       .text = u"{6a1e0f3c-2b7d-4c11-9e3a-5d0b8c7f1a01}",
       .hr = S_OK,
       .canonical = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}"},
      {.name = "mixed case",
       .text = u"{aBcDeF01-AbCd-eF23-4567-89abCDEFabcd}",
       .hr = S_OK,
       .canonical = u"{ABCDEF01-ABCD-EF23-4567-89ABCDEFABCD}"},
      {.name = "digits only",
       .text = u"{00000000-0000-0000-0000-000000000000}",
       .hr = S_OK,
       .canonical = u"{00000000-0000-0000-0000-000000000000}"},
      {.name = "empty", .text = u"", .hr = CO_E_CLASSSTRING, .canonical = {}},
      {.name = "braces only", .text = u"{}", .hr = CO_E_CLASSSTRING, .canonical = {}},
      {.name = "no braces",
       .text = u"6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "no closing brace",
       .text = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "parentheses for braces",
       .text = u"(6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01)",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "braces swapped",
       .text = u"}6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01{",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "a digit short",
       .text = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A0}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "a digit too many",
       .text = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A012}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "text after",
       .text = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}x",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "blank before",
       .text = u" {6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "hyphen moved",
       .text = u"{6A1E0F3C2-B7D-4C11-9E3A-5D0B8C7F1A01}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "plus for hyphen",
       .text = u"{6A1E0F3C+2B7D-4C11-9E3A-5D0B8C7F1A01}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "no hyphens, same length",
       .text = u"{6A1E0F3C02B7D04C1109E3A05D0B8C7F1A01}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "letter past F",
       .text = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1AG1}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "lower-case letter past f",
       .text = u"{6a1e0f3c-2b7d-4c11-9e3a-5d0b8c7f1ag1}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "full-width digit",
       .text = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A0\uFF11}",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
      {.name = "program identifier",
       .text = u"Kelvaro.Test.Counter",
       .hr = CO_E_CLASSSTRING,
       .canonical = {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clsid out{u"kept"};
    EXPECT_EQ(CLSIDFromString(row.text, out), row.hr);
    // On failure `canonical` is empty and plays no part; the output must still hold the text it
    // started with.
    EXPECT_EQ(out.text, Succeeded(row.hr) ? row.canonical : u"kept");
  }
}

// A serial of 0 stands for a name that isn't registered, so a registered one must differ from 0.
// The name and class id stay the same across both registrations, which leaves the serial as the
// thing that tells them apart. Only a difference is asked for, not an increase.
TEST(ClassRegistrationSerialTest, NewAtEveryRegistration) {
  constexpr char16_t kProgId[] = u"Kelvaro.Test.Serial";
  const Clsid clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A06}"};
  EXPECT_EQ(ClassRegistrationSerial(kProgId), 0u) << "never registered";
  RegisterClass(kProgId, clsid, [] { return std::make_shared<Counter>(); });
  const std::uint64_t first = ClassRegistrationSerial(kProgId);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(ClassRegistrationSerial(u"KELVARO.TEST.SERIAL"), first) << "names fold case";
  EXPECT_EQ(ClassRegistrationSerial(kProgId), first) << "asking does not change it";
  RegisterClass(kProgId, clsid, [] { return std::make_shared<Counter>(); });
  const std::uint64_t second = ClassRegistrationSerial(kProgId);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first) << "registered again";
  UnregisterClass(kProgId);
  EXPECT_EQ(ClassRegistrationSerial(kProgId), 0u) << "unregistered";
}

}  // namespace
}  // namespace kelvaro::platform
