// The automation layer: per-thread apartments, the dispatch interface every automation object
// offers, the registry that creates objects by program identifier, and the per-thread message
// queue that worker threads pump.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/hresult.h"
#include "platform/automation/variant.h"

namespace kelvaro::platform {

// ---- Apartments ----
// Each thread keeps a count of its initialisations. The first CoInitialize on a thread gives
// S_OK, nested ones S_FALSE; CoUninitialize takes one back (an unmatched one does nothing).
// Objects can only be created on a thread whose count is above zero.
HResult CoInitialize(void* reserved = nullptr);
void CoUninitialize();
std::int32_t ApartmentInitCount();  // this thread's count

// Keeps the calling thread's apartment initialised for as long as it lives and takes that
// initialisation back at its end, so that the thread's count is where it was before. Objects made
// under it must be declared after it, so that they are released while the apartment still stands.
// Scopes nest.
class ApartmentScope {
 public:
  ApartmentScope() : initialised_(Succeeded(CoInitialize(nullptr))) {}
  ~ApartmentScope() {
    if (initialised_) {
      CoUninitialize();
    }
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  bool initialised_;
};

// ---- Dispatch ----
using DispId = std::int32_t;
constexpr DispId DISPID_UNKNOWN = -1;

// Invoke flags; they are bits, and one call may carry several.
constexpr std::uint32_t DISPATCH_METHOD = 1;
constexpr std::uint32_t DISPATCH_PROPERTYGET = 2;
constexpr std::uint32_t DISPATCH_PROPERTYPUT = 4;

// A late-bound object. Arguments are passed in their natural order (first argument first); for a
// property write the value is the last argument and any before it are indices.
class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // Binds a name through the object's type information; names compare case-insensitively.
  virtual HResult GetIdOfName(std::u16string_view name, DispId& id) = 0;
  virtual HResult Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args,
                         Variant* result, std::int32_t lcid) = 0;
  // Puts the object into its running state (OleRun).
  virtual HResult Run() { return S_OK; }
};

// A dispatch object whose members are a table of handlers: the usual way to write one.
class DispatchObject : public Dispatch {
 public:
  // Handlers get the arguments (indices first, then the value for a write) and fill `result`.
  using Handler = std::function<HResult(std::span<const Variant> args, Variant& result)>;

  // An unknown name gives DISP_E_UNKNOWNNAME and sets `id` to DISPID_UNKNOWN.
  HResult GetIdOfName(std::u16string_view name, DispId& id) override;
  // Unknown ids give DISP_E_MEMBERNOTFOUND, a kind the member lacks DISP_E_MEMBERNOTFOUND, and a
  // wrong number of arguments DISP_E_BADPARAMCOUNT, before any handler runs.
  // With several flags the method is taken first, then the read, then the write. A handler that
  // throws gives DISP_E_EXCEPTION (E_OUTOFMEMORY for std::bad_alloc); the exception goes no
  // further.
  HResult Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args, Variant* result,
                 std::int32_t lcid) override;

 protected:
  // Adding to a name that exists (in any case) adds to that member: a property's read and write
  // share one DispId.
  void AddMethod(std::u16string name, int minArgs, int maxArgs, Handler handler);
  // A readable property; `indices` > 0 makes it an indexed property.
  void AddPropertyGet(std::u16string name, Handler handler, int indices = 0);
  // A writable property: the handler gets `indices` indices, then the value.
  void AddPropertyPut(std::u16string name, Handler handler, int indices = 0);

 private:
  struct Entry {
    std::u16string name;
    Handler method, get, put;
    int minArgs = 0, maxArgs = 0, getIndices = 0, putIndices = 0;
  };
  Entry& EntryFor(std::u16string name);
  std::vector<Entry> members_;  // DispId is the index
};

// ---- Object registry ----
constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr std::uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr std::uint32_t CLSCTX_REMOTE_SERVER = 0x10;
constexpr std::uint32_t CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// A class id in its canonical text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
struct Clsid {
  std::u16string text;
  friend bool operator==(const Clsid&, const Clsid&) = default;
};

using ObjectFactory = std::function<std::shared_ptr<Dispatch>()>;
// A factory that sees the contexts the creator asked for and may refuse them with its own status
// (E_INVALIDARG for contexts it does not serve, as some servers do). A success must set `out`.
using ContextObjectFactory =
    std::function<HResult(std::uint32_t context, std::shared_ptr<Dispatch>& out)>;

// Registers (or replaces) a class under a program identifier (case-insensitive) and class id.
// A class id text is taken in either case; an older class under the same id gives way.
void RegisterClass(std::u16string progId, Clsid clsid, ObjectFactory factory);
void RegisterClass(std::u16string progId, Clsid clsid, ContextObjectFactory factory);
void UnregisterClass(std::u16string_view progId);
// A number that names the registration a program identifier has now, new at every RegisterClass;
// 0 when it has none. Tells whether a class was registered again since.
std::uint64_t ClassRegistrationSerial(std::u16string_view progId);

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits in either case) into the
// canonical form, registered or not (CoCreateInstance tells); CO_E_CLASSSTRING for other text.
HResult CLSIDFromString(std::u16string_view text, Clsid& out);
// CO_E_CLASSSTRING for a program identifier that is not registered.
HResult CLSIDFromProgID(std::u16string_view progId, Clsid& out);
// Fails with CO_E_NOTINITIALIZED on a thread without an initialised apartment,
// REGDB_E_CLASSNOTREG for a class id nobody registered, E_INVALIDARG for a context with none of
// the CLSCTX bits, and otherwise with what the class's factory returns (E_FAIL for no object).
HResult CoCreateInstance(const Clsid& clsid, std::uint32_t context, std::shared_ptr<Dispatch>& out);
HResult OleRun(const std::shared_ptr<Dispatch>& object);
// Chinese (PRC): the locale whose ANSI code page is 936, the one every Text is in.
inline constexpr std::int32_t kLocaleChinesePrc = 0x0804;
// Always kLocaleChinesePrc.
std::int32_t GetUserDefaultLCID();

// ---- Per-thread message queue ----
using ThreadId = std::uint64_t;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_USER = 0x0400;

struct Message {
  std::uint32_t id = 0;
  std::function<void()> handler;  // run by DispatchMessage
};

ThreadId CurrentThreadId();
// Queues a message for a thread; the queue exists from the first post or look at it and ends with
// the thread (or with the routine, see below). False when the thread id was never seen or that
// thread has ended.
bool PostThreadMessage(ThreadId thread, Message message);
// The calling thread's next message without removing it (PM_NOREMOVE); false when none waits.
bool PeekMessage(Message* next = nullptr);
// Takes the next message, waiting for one; false when it is WM_QUIT.
bool GetMessage(Message& out);
// Runs the message's handler, if it has one; an exception from it goes no further.
void DispatchMessage(const Message& message);

// ---- Routines on a thread that outlives them ----
// A thread that runs one routine after another (a warm worker thread) must start each routine as
// a new thread would start it. What this layer keeps per thread is the apartment count and the
// thread id with its message queue; a routine gets a fresh id and queue of its own, and when it
// returns both end as they would with its thread.
class ThreadQueue;

// A thread id with an empty queue, made before the routine that will own it runs, so that its
// starter learns the id at once. Messages posted to it wait for the routine; destroying the
// identity without handing it to a thread ends it as a thread's end would.
class ThreadIdentity {
 public:
  ThreadIdentity();
  ~ThreadIdentity();
  ThreadIdentity(ThreadIdentity&&) noexcept;
  ThreadIdentity& operator=(ThreadIdentity&&) noexcept;

  ThreadId id() const;

 private:
  friend void BeginRoutine(ThreadIdentity identity);
  std::unique_ptr<ThreadQueue> queue_;
};

// The calling thread takes `identity` as its own: CurrentThreadId() gives its id and the queue
// functions use its queue. An id and queue the thread had before end first.
void BeginRoutine(ThreadIdentity identity);
// Ends what the calling thread's routine leaves behind: its id and queue end as at the thread's
// end (posts to the id fail from now on, messages still waiting are destroyed here, the id is
// never given again) and its apartment count goes back to 0. A later use of the queue functions
// on this thread makes a new id.
void EndRoutine();

}  // namespace kelvaro::platform
