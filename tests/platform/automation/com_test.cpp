/*
 * Covers the COM-like layer in one place: apartment counts, dispatch objects, the class registry
 * and the per-thread message queues. Members are bound by name to an id and then invoked through
 * that id; classes go from name to class id to a new object; messages are posted to a thread id,
 * and the owning thread peeks, takes and dispatches them. Apartments and queues belong to a
 * thread, so tests of their starting state run on new threads, while the registry is shared and is
 * tidied by unregistering.
 */
#include "platform/automation/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codepage/codepage.h"

namespace kelvaro::platform {
namespace {

// Runs `body` on a new thread, which starts with no apartment and no message queue.
template <class F>
void OnFreshThread(F body) {
  // Joining before returning lets bodies capture locals of the caller by reference.
  std::thread thread(body);
  thread.join();
}

// Initialises an apartment for the life of a scope.
struct Apartment {
  Apartment() { CoInitialize(nullptr); }
  ~Apartment() { CoUninitialize(); }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
};

// A small object with one member of each kind; `ran` counts the handlers that ran.
class Counter : public DispatchObject {
 public:
  // Each handler raises `ran` before anything else, so a handler that fails or throws still counts
  // as having run. The handlers capture `this` and so work on this very object. Argument limits
  // are given when a member is added: Add takes 1 to 2 arguments, and the trailing 1 on Item is
  // its number of index arguments, to which a write adds the value.
  Counter() {
    AddMethod(u"Add", 1, 2, [this](std::span<const Variant> args, Variant& result) {
      ++ran;
      for (const Variant& a : args) {
        total += a.asInt32();
      }
      // The result is the running total, not the sum of this call: 3 and 4 on a new object give 7,
      // and the same call again gives 14.
      result = Variant(total);
      return S_OK;
    });
    AddPropertyGet(u"Total", [this](std::span<const Variant>, Variant& result) {
      ++ran;
      result = Variant(total);
      return S_OK;
    });
    AddPropertyPut(u"total", [this](std::span<const Variant> args, Variant&) {
      ++ran;
      total = args[0].asInt32();
      return S_OK;
    });
    AddPropertyGet(
        u"Item",
        [this](std::span<const Variant> args, Variant& result) {
          ++ran;
          result = Variant(items[static_cast<std::size_t>(args[0].asInt32())]);
          return S_OK;
        },
        1);
    AddPropertyPut(
        u"Item",
        [this](std::span<const Variant> args, Variant&) {
          ++ran;
          items[static_cast<std::size_t>(args[0].asInt32())] = args[1].asInt32();
          return S_OK;
        },
        1);
    AddMethod(u"Fail", 0, 0, [this](std::span<const Variant>, Variant&) {
      ++ran;
      return E_FAIL;
    });
    AddMethod(u"Throw", 0, 0, [this](std::span<const Variant>, Variant&) -> HResult {
      ++ran;
      throw std::runtime_error("handler failed");
    });
  }
  // OleRun ends up here; `runResult` lets a test choose what it hands back.
  HResult Run() override {
    ++runs;
    return runResult;
  }

  int ran = 0;
  int runs = 0;
  HResult runResult = S_OK;
  std::int32_t total = 0;
  std::int32_t items[4] = {};
};

// A failed lookup is recorded against the test but doesn't stop it; the id is then DISPID_UNKNOWN,
// which Invoke answers with DISP_E_MEMBERNOTFOUND.
DispId IdOf(Dispatch& object, std::u16string_view name) {
  DispId id = DISPID_UNKNOWN;
  EXPECT_EQ(object.GetIdOfName(name, id), S_OK) << Utf16ToUtf8(name);
  return id;
}

// S_OK marks the first initialisation on the thread and S_FALSE a further one; both raise the
// count, so both need a CoUninitialize. The thread started in the middle sees 0 while this one
// holds 2.
TEST(ApartmentTest, CountsPerThread) {
  OnFreshThread([] {
    EXPECT_EQ(ApartmentInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(ApartmentInitCount(), 2);
    OnFreshThread([] { EXPECT_EQ(ApartmentInitCount(), 0) << "another thread's count"; });
    CoUninitialize();
    EXPECT_EQ(ApartmentInitCount(), 1);
    CoUninitialize();
    EXPECT_EQ(ApartmentInitCount(), 0);
    CoUninitialize();  // unmatched: nothing happens
    EXPECT_EQ(ApartmentInitCount(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  });
}

TEST(DispatchObjectTest, NamesBindWithoutRegardToCase) {
  Counter counter;
  const DispId add = IdOf(counter, u"Add");
  EXPECT_EQ(IdOf(counter, u"ADD"), add);
  EXPECT_EQ(IdOf(counter, u"add"), add);
  // A read and a write of one property are one member, whatever case each was added with.
  EXPECT_EQ(IdOf(counter, u"TOTAL"), IdOf(counter, u"Total"));
  EXPECT_NE(IdOf(counter, u"Total"), add);

  // Starts from a value other than the failure mark, so the check on DISPID_UNKNOWN shows that a
  // failed lookup overwrites the output.
  DispId id = 5;
  EXPECT_EQ(counter.GetIdOfName(u"Subtract", id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  EXPECT_EQ(counter.GetIdOfName(u"", id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(counter.GetIdOfName(u"Ad", id), DISP_E_UNKNOWNNAME);
}

TEST(DispatchObjectTest, KindsAndArgumentCounts) {
  struct Row {
    const char* name;
    std::u16string member;
    std::uint32_t flags;
    int argc;
    HResult hr;
  };
  // The argument count covers index and value together: a plain write needs exactly 1 and an
  // indexed write 2. The kind is matched against the flags, and with several flags one fitting
  // kind is enough, as in the row that calls or reads Total.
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
    Counter counter;
    // Every argument is 1, which serves as an addend for Add and as a valid index into the four
    // elements of Item.
    const std::vector<Variant> args(static_cast<std::size_t>(row.argc), Variant(std::int32_t{1}));
    Variant result;
    EXPECT_EQ(counter.Invoke(IdOf(counter, row.member), row.flags, args, &result, 0x0804), row.hr);
    // A wrong kind or count is refused before any handler runs.
    const bool refused = row.hr == DISP_E_BADPARAMCOUNT || row.hr == DISP_E_MEMBERNOTFOUND;
    // Fail and Throw were accepted and then went wrong inside the handler, so they count 1 like
    // the successful rows.
    EXPECT_EQ(counter.ran, refused ? 0 : 1);
  }
}

TEST(DispatchObjectTest, InvokesWithArgumentsInOrder) {
  Counter counter;
  Variant result;
  const Variant put[] = {std::int32_t{2}, std::int32_t{40}};  // index, then value
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"item"), DISPATCH_PROPERTYPUT, put, nullptr, 0), S_OK);
  EXPECT_EQ(counter.items[2], 40);
  const Variant index[] = {std::int32_t{2}};
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"Item"), DISPATCH_PROPERTYGET, index, &result, 0), S_OK);
  EXPECT_EQ(result, Variant(std::int32_t{40}));
  const Variant two[] = {std::int32_t{3}, std::int32_t{4}};
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"Add"), DISPATCH_METHOD, two, &result, 0), S_OK);
  EXPECT_EQ(result, Variant(std::int32_t{7}));
  // A result nobody asked for is dropped.
  ASSERT_EQ(counter.Invoke(IdOf(counter, u"Add"), DISPATCH_METHOD, two, nullptr, 0), S_OK);
  EXPECT_EQ(counter.total, 14);

  EXPECT_EQ(counter.Invoke(99, DISPATCH_METHOD, {}, &result, 0), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(counter.Invoke(DISPID_UNKNOWN, DISPATCH_METHOD, {}, &result, 0), DISP_E_MEMBERNOTFOUND);
}

// ---- Registry ----

constexpr char16_t kCounterClsid[] = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A01}";

// Registers Counter under the same name and id for each test and removes it afterwards.
// Unregistering goes by name, not by class id, and two of the tests have already lost the name by
// the time TearDown runs.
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
    // The starting text shows that a refused input leaves the output as it was, unlike
    // GetIdOfName, which resets its output on failure.
    Clsid untouched{u"kept"};
    EXPECT_EQ(CLSIDFromString(bad, untouched), CO_E_CLASSSTRING);
    EXPECT_EQ(untouched.text, u"kept");
  }
}

// The apartment is looked for on the calling thread at each creation, so closing it brings back
// CO_E_NOTINITIALIZED. The object made in between is held by a pointer of the enclosing block and
// stays until the reset, after the apartment scope has closed.
TEST_F(RegistryTest, CreationNeedsAnApartment) {
  OnFreshThread([] {
    std::shared_ptr<Dispatch> object;
    EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    {
      Apartment apartment;
      EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, object), S_OK);
      EXPECT_NE(object, nullptr);
    }
    object.reset();
    EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
  });
}

TEST_F(RegistryTest, CreatesNewInstancesOfRegisteredClassesOnly) {
  Apartment apartment;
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
  EXPECT_EQ(CoCreateInstance(Clsid{u"not a class id"}, CLSCTX_ALL, none), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, 0, none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);

  UnregisterClass(u"KELVARO.TEST.COUNTER");
  EXPECT_EQ(CoCreateInstance(Clsid{kCounterClsid}, CLSCTX_ALL, none), REGDB_E_CLASSNOTREG);
  Clsid clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Kelvaro.Test.Counter", clsid), CO_E_CLASSSTRING);
}

// What a factory may do: read the context, refuse, return nothing or throw. Its own failure code
// passes through unchanged, while a null object and an exception both become E_FAIL, and in each
// of these cases the caller's pointer stays null.
TEST_F(RegistryTest, FactoriesSeeTheContextAndMayRefuse) {
  Apartment apartment;
  std::vector<std::uint32_t> asked;
  RegisterClass(u"Kelvaro.Test.Picky", Clsid{u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1A02}"},
                [&](std::uint32_t context, std::shared_ptr<Dispatch>& out) -> HResult {
                  asked.push_back(context);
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
  UnregisterClass(u"Kelvaro.Test.Picky");
  UnregisterClass(u"Kelvaro.Test.Empty");
  UnregisterClass(u"Kelvaro.Test.Throws");
}

// Neither a name nor a class id can belong to two entries. After both steps a single entry is
// left, Renamed with the id ending in 05; the name Counter and the id ending in 01 lead nowhere.
TEST_F(RegistryTest, RegisteringAgainReplaces) {
  Apartment apartment;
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

// Threads share the registry but use separate names and ids, so a failed call points to one
// thread's changes disturbing another's entry. The fixture's class stays registered throughout,
// since TearDown runs after the joins, and creating it must succeed in all 1200 rounds.
TEST_F(RegistryTest, ThreadsRegisterAndCreateAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      Apartment apartment;
      char16_t digit = static_cast<char16_t>(u'A' + t);
      std::u16string progId = u"Kelvaro.Test.Thread";
      progId += digit;
      std::u16string clsid = u"{6A1E0F3C-2B7D-4C11-9E3A-5D0B8C7F1B0?}";
      // Position 36 of the 38 characters holds the question mark; for t = 0 the id becomes the one
      // ending in 1B0A}.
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

// Run is called once per OleRun and its result passed on, so E_FAIL comes from the object and
// E_INVALIDARG from OleRun itself.
TEST(OleRunTest, RunsTheObject) {
  const auto counter = std::make_shared<Counter>();
  EXPECT_EQ(OleRun(counter), S_OK);
  EXPECT_EQ(counter->runs, 1);
  counter->runResult = E_FAIL;
  EXPECT_EQ(OleRun(counter), E_FAIL);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
  // The same value that KindsAndArgumentCounts passes to Invoke as its last argument.
  EXPECT_EQ(GetUserDefaultLCID(), 0x0804);
}

// ---- Message queue ----

// A thread that reports its id and then runs `body`.
class QueueThread {
 public:
  template <class F>
  explicit QueueThread(F body) {
    std::promise<ThreadId> started;
    // The future has to be taken before the promise moves into the lambda, and the lambda is
    // mutable because set_value changes the promise it holds.
    id_future_ = started.get_future();
    thread_ = std::thread([body, started = std::move(started)]() mutable {
      // The id is sent before `body` starts, so the constructor can return while a long body is
      // still running, and other threads can post to it at once.
      started.set_value(CurrentThreadId());
      body();
    });
    id_ = id_future_.get();
  }
  ~QueueThread() { Join(); }
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;
  ThreadId id() const { return id_; }
  // Can be called more than once: the destructor joins too, and a second call finds nothing
  // joinable. Destroying a joinable std::thread would end the program.
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::future<ThreadId> id_future_;
  std::thread thread_;
  ThreadId id_ = 0;
};

TEST(MessageQueueTest, ThreadIdsAreDistinctAndStable) {
  const ThreadId mine = CurrentThreadId();
  EXPECT_EQ(CurrentThreadId(), mine);
  ThreadId other = 0;
  OnFreshThread([&] { other = CurrentThreadId(); });
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
  // The ended thread's queue is gone, and an id nobody was given never had one.
  EXPECT_FALSE(PostThreadMessage(other, Message{WM_USER, {}}));
  EXPECT_FALSE(PostThreadMessage(other + 1000000, Message{WM_USER, {}}));
  EXPECT_FALSE(PostThreadMessage(0, Message{WM_USER, {}}));
}

// Both messages come from the thread itself and queue up in posting order. Peeking twice gives the
// first one again and runs nothing; taking is GetMessage's part and running the handler
// DispatchMessage's, so `ran` goes 0, 1, 11.
TEST(MessageQueueTest, PeekLooksWithoutTaking) {
  OnFreshThread([] {
    EXPECT_FALSE(PeekMessage());
    int ran = 0;
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), Message{WM_USER + 1, [&] { ++ran; }}));
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), Message{WM_USER + 2, [&] { ran += 10; }}));
    Message peeked;
    ASSERT_TRUE(PeekMessage(&peeked));
    EXPECT_EQ(peeked.id, WM_USER + 1);
    ASSERT_TRUE(PeekMessage(&peeked));
    EXPECT_EQ(peeked.id, WM_USER + 1) << "peeking removed the message";
    EXPECT_TRUE(PeekMessage(nullptr));
    EXPECT_EQ(ran, 0);

    Message taken;
    ASSERT_TRUE(GetMessage(taken));
    EXPECT_EQ(taken.id, WM_USER + 1);
    DispatchMessage(taken);
    EXPECT_EQ(ran, 1);
    ASSERT_TRUE(GetMessage(taken));
    EXPECT_EQ(taken.id, WM_USER + 2);
    DispatchMessage(taken);
    EXPECT_EQ(ran, 11);
    EXPECT_FALSE(PeekMessage(&peeked));
  });
}

// Two handlers run, then the quit message at the head ends the loop. It is only peeked at and so
// is not taken, its own handler doesn't add 100, and the message behind it doesn't add 1000.
TEST(MessageQueueTest, PumpStopsAtTheQuitMessage) {
  OnFreshThread([] {
    int ran = 0;
    const ThreadId self = CurrentThreadId();
    PostThreadMessage(self, Message{WM_USER, [&] { ++ran; }});
    PostThreadMessage(self, Message{WM_USER, [&] { ++ran; }});
    PostThreadMessage(self, Message{WM_QUIT, [&] { ran += 100; }});
    PostThreadMessage(self, Message{WM_USER, [&] { ran += 1000; }});
    // The pump a worker thread runs before it ends.
    Message next;
    // Peeking first keeps the loop from waiting in GetMessage once the queue is empty, and leaves
    // WM_QUIT in place.
    while (PeekMessage(&next) && next.id != WM_QUIT) {
      Message message;
      GetMessage(message);
      DispatchMessage(message);
    }
    EXPECT_EQ(ran, 2);
    Message quit;
    EXPECT_FALSE(GetMessage(quit)) << "the quit message stays for whoever takes it";
    EXPECT_EQ(quit.id, WM_QUIT);
  });
}

// DispatchMessage swallows whatever these handlers throw, be it a runtime_error, a bad_alloc or a
// plain int, and takes an empty handler as nothing to do. The first and the last handler make up
// the count of 2.
TEST(MessageQueueTest, DispatchSurvivesHandlersThatThrowOrAreMissing) {
  int ran = 0;
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, [&] {
                                            ++ran;
                                            throw std::runtime_error("ignored");
                                          }}));
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, {}}));
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, [] { throw std::bad_alloc(); }}));
  EXPECT_NO_THROW(DispatchMessage(Message{WM_USER, [] { throw 7; }}));
  // The thread goes on dispatching after each of them.
  DispatchMessage(Message{WM_USER, [&] { ++ran; }});
  EXPECT_EQ(ran, 2);
}

// Four threads post 500 messages each to a receiver that may already be waiting in GetMessage. No
// order is expected between posters, but each poster's numbers must arrive as 0 to 499 without
// gaps.
TEST(MessageQueueTest, GetWaitsForMessagesFromOtherThreads) {
  constexpr int kPosters = 4, kEach = 500;
  // Needs no lock: the receiver alone writes to it, and the test reads it after the receiver has
  // been joined. Being declared before the receiver, it also outlives that thread.
  std::vector<std::vector<int>> seen(kPosters);
  QueueThread receiver([&] {
    Message message;
    while (GetMessage(message)) {
      DispatchMessage(message);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // The handlers run on the receiver only, one after another.
        EXPECT_TRUE(PostThreadMessage(
            receiver.id(),
            Message{WM_USER, [&seen, p, i] { seen[static_cast<std::size_t>(p)].push_back(i); }}));
      }
    });
  }
  for (std::thread& poster : posters) {
    poster.join();
  }
  // Posted after all posters are joined, so it stands behind all 2000 messages and the receiver
  // handles them before GetMessage returns false.
  EXPECT_TRUE(PostThreadMessage(receiver.id(), Message{WM_QUIT, {}}));
  receiver.Join();
  for (int p = 0; p < kPosters; ++p) {
    SCOPED_TRACE(p);
    const auto& got = seen[static_cast<std::size_t>(p)];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(got[static_cast<std::size_t>(i)], i) << "each poster's messages keep their order";
    }
  }
}

// The shared count tells how many messages are still alive: 3 is the local pointer plus two queued
// handlers, and 1 means the queue let both go when its thread ended.
TEST(MessageQueueTest, MessagesLeftAtThreadEndAreReleased) {
  auto token = std::make_shared<int>(0);
  std::promise<void> posted;
  auto postedFuture = posted.get_future();
  // Waiting here keeps the thread, and with it the queue, alive until both posts have been made.
  QueueThread worker([&] { postedFuture.wait(); });  // ends without pumping
  ASSERT_TRUE(PostThreadMessage(worker.id(), Message{WM_USER, [token] {}}));
  ASSERT_TRUE(PostThreadMessage(worker.id(), Message{WM_USER, [token] {}}));
  EXPECT_EQ(token.use_count(), 3);
  posted.set_value();
  worker.Join();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(PostThreadMessage(worker.id(), Message{WM_USER, [token] {}}));
  EXPECT_EQ(token.use_count(), 1) << "a refused message is not kept";
}

TEST(MessageQueueTest, PostingWhileTheThreadEnds) {
  // Posters race the end of short-lived threads: every post is either refused or taken down with
  // the queue, and nothing stays behind.
  auto token = std::make_shared<int>(0);
  for (int round = 0; round < 50; ++round) {
    std::optional<QueueThread> worker;
    // An empty body ends at once, so the 200 posts may fall before, during or after the end of the
    // queue.
    worker.emplace([] {});
    const ThreadId id = worker->id();
    // `id` is copied so that the poster never touches the QueueThread object while this thread
    // joins it.
    std::thread poster([&, id] {
      for (int i = 0; i < 200; ++i) {
        // The result is ignored, since both outcomes are allowed; each handler holds its own copy
        // of `token`.
        PostThreadMessage(id, Message{WM_USER, [token] {}});
      }
    });
    worker->Join();
    poster.join();
  }
  // After 10000 posts over 50 rounds, a count above 1 would mean that some message outlived its
  // queue.
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace kelvaro::platform
