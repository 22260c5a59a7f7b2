/*
 * Implements a small automation layer: apartment counts, objects whose members are called by name,
 * a class registry and per-thread message queues. A caller initialises its thread, turns a program
 * identifier into a class id, creates the object, and then looks up member ids to pass to Invoke.
 * Separately, threads post messages to each other by thread id, and the receiver takes them with
 * GetMessage and runs them with DispatchMessage. The class table and the queue table are shared
 * between threads under their own mutexes; the apartment count and the current queue belong to one
 * thread. EndRoutine clears both of those for a thread that goes on to other work.
 */
#include "platform/automation/com.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/base/ascii.h"

namespace kelvaro::platform {

namespace {

// Automation names and program identifiers compare without regard to ASCII case.
thread_local std::int32_t t_apartmentCount = 0;

}  // namespace

// ---- Apartments ----

HResult CoInitialize(void* /*reserved*/) {
  ++t_apartmentCount;
  return t_apartmentCount == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // The count must not go below 0: from -1, the next CoInitialize would bring it to 0 and
  // CoCreateInstance would still refuse the thread.
  if (t_apartmentCount > 0) {
    --t_apartmentCount;
  }
}

std::int32_t ApartmentInitCount() {
  return t_apartmentCount;
}

// ---- DispatchObject ----

HResult DispatchObject::GetIdOfName(std::u16string_view name, DispId& id) {
  // A member's id is its index in members_. Members are only appended here, so an id stays valid
  // when more are added later.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (EqualsIgnoringAsciiCase(members_[i].name, name)) {
      id = static_cast<DispId>(i);
      return S_OK;
    }
  }
  id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HResult DispatchObject::Invoke(DispId id, std::uint32_t flags, std::span<const Variant> args,
                               Variant* result, std::int32_t /*lcid*/) {
  if (id < 0 || static_cast<std::size_t>(id) >= members_.size()) {
    return DISP_E_MEMBERNOTFOUND;
  }
  const Entry& entry = members_[static_cast<std::size_t>(id)];
  const auto count = static_cast<std::int64_t>(args.size());
  // With several flags (a caller that does not know whether a name is a method or a property),
  // the method is tried first, then the read, then the write.
  const Handler* handler = nullptr;
  // The first kind that is both asked for and present decides. If a method exists but the argument
  // count is wrong, the call fails without trying the property read.
  if ((flags & DISPATCH_METHOD) != 0 && entry.method) {
    if (count < entry.minArgs || count > entry.maxArgs) {
      return DISP_E_BADPARAMCOUNT;
    }
    handler = &entry.method;
  } else if ((flags & DISPATCH_PROPERTYGET) != 0 && entry.get) {
    if (count != entry.getIndices) {
      return DISP_E_BADPARAMCOUNT;
    }
    handler = &entry.get;
  } else if ((flags & DISPATCH_PROPERTYPUT) != 0 && entry.put) {
    // The extra argument is the new value: a property with one index takes two arguments, a plain
    // one takes one.
    if (count != entry.putIndices + 1) {
      return DISP_E_BADPARAMCOUNT;
    }
    handler = &entry.put;
  } else {
    return DISP_E_MEMBERNOTFOUND;
  }
  // A handler that throws must not take the caller down: the call fails like any other.
  try {
    // Handlers get a reference they can write to in any case; a caller that passes no result has
    // it discarded with this local.
    Variant local;
    Variant& out = result != nullptr ? *result : local;
    return (*handler)(args, out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return DISP_E_EXCEPTION;
  }
}

// Finds the member by name or appends it, so that a method, a read and a write added under one
// name share one entry and one id. The spelling of the first registration is kept.
DispatchObject::Entry& DispatchObject::EntryFor(std::u16string name) {
  for (Entry& entry : members_) {
    if (EqualsIgnoringAsciiCase(entry.name, name)) {
      return entry;
    }
  }
  Entry& entry = members_.emplace_back();
  entry.name = std::move(name);
  return entry;
}

// Adding a method under a name that already has one replaces the handler and its limits. Both
// limits are inclusive.
void DispatchObject::AddMethod(std::u16string name, int minArgs, int maxArgs, Handler handler) {
  Entry& entry = EntryFor(std::move(name));
  entry.method = std::move(handler);
  entry.minArgs = minArgs;
  entry.maxArgs = maxArgs;
}

void DispatchObject::AddPropertyGet(std::u16string name, Handler handler, int indices) {
  Entry& entry = EntryFor(std::move(name));
  entry.get = std::move(handler);
  entry.getIndices = indices;
}

void DispatchObject::AddPropertyPut(std::u16string name, Handler handler, int indices) {
  Entry& entry = EntryFor(std::move(name));
  entry.put = std::move(handler);
  entry.putIndices = indices;
}

// ---- Object registry ----

namespace {

struct ClassEntry {
  std::u16string progId;
  Clsid clsid;
  ContextObjectFactory factory;
  std::uint64_t serial = 0;
};

struct ClassRegistry {
  std::mutex mutex;
  // Keyed by the lower-cased program identifier, so spellings that differ only in ASCII case share
  // one entry.
  std::unordered_map<std::u16string, ClassEntry> byFoldedProgId;
  std::uint64_t lastSerial = 0;
};

// Never destroyed: detached worker threads may still create objects while the process exits.
ClassRegistry& Classes() {
  static ClassRegistry* registry = new ClassRegistry;
  return *registry;
}

bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "{8-4-4-4-12}" in hexadecimal digits of either case, to the canonical upper-case form.
bool CanonicalClsid(std::u16string_view text, std::u16string& out) {
  static constexpr std::u16string_view kPattern = u"{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != kPattern.size()) {
    return false;
  }
  // Starts as a copy, so only the digits a to f need changing: "{0a..." becomes "{0A...".
  std::u16string canonical(text);
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    if (kPattern[i] == u'X') {
      if (!IsHex(text[i])) {
        return false;
      }
      if (text[i] >= u'a' && text[i] <= u'f') {
        canonical[i] = AsciiUpper(text[i]);
      }
    } else if (text[i] != kPattern[i]) {
      return false;
    }
  }
  out = std::move(canonical);
  return true;
}

}  // namespace

void RegisterClass(std::u16string progId, Clsid clsid, ContextObjectFactory factory) {
  std::u16string canonical;
  // Brings the id to the form CoCreateInstance compares against; without this, a class registered
  // in lower case would never be found.
  if (CanonicalClsid(clsid.text, canonical)) {
    clsid.text = std::move(canonical);
  }
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  // One class id names one class: an older registration under another name gives way.
  std::erase_if(registry.byFoldedProgId,
                [&](const auto& item) { return item.second.clsid == clsid; });
  std::u16string key = AsciiLowered(progId);
  // The serial grows with each registration, so a class registered again under the same name can
  // be told from the earlier one.
  registry.byFoldedProgId[std::move(key)] =
      ClassEntry{std::move(progId), std::move(clsid), std::move(factory), ++registry.lastSerial};
}

void RegisterClass(std::u16string progId, Clsid clsid, ObjectFactory factory) {
  RegisterClass(std::move(progId), std::move(clsid),
                ContextObjectFactory(
                    [factory = std::move(factory)](std::uint32_t, std::shared_ptr<Dispatch>& out) {
                      // Plain factories have no status of their own, so a null object becomes
                      // E_FAIL. The requested context is dropped.
                      out = factory ? factory() : nullptr;
                      return out != nullptr ? S_OK : E_FAIL;
                    }));
}

void UnregisterClass(std::u16string_view progId) {
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  registry.byFoldedProgId.erase(AsciiLowered(progId));
}

std::uint64_t ClassRegistrationSerial(std::u16string_view progId) {
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.byFoldedProgId.find(AsciiLowered(progId));
  return it == registry.byFoldedProgId.end() ? 0 : it->second.serial;
}

HResult CLSIDFromString(std::u16string_view text, Clsid& out) {
  std::u16string canonical;
  if (!CanonicalClsid(text, canonical)) {
    return CO_E_CLASSSTRING;
  }
  out.text = std::move(canonical);
  return S_OK;
}

HResult CLSIDFromProgID(std::u16string_view progId, Clsid& out) {
  ClassRegistry& registry = Classes();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.byFoldedProgId.find(AsciiLowered(progId));
  if (it == registry.byFoldedProgId.end()) {
    return CO_E_CLASSSTRING;
  }
  out = it->second.clsid;
  return S_OK;
}

HResult CoCreateInstance(const Clsid& clsid, std::uint32_t context,
                         std::shared_ptr<Dispatch>& out) {
  // Checked first, so a thread without an apartment gets this status whatever else is wrong with
  // the call.
  if (t_apartmentCount == 0) {
    return CO_E_NOTINITIALIZED;
  }
  if ((context & CLSCTX_ALL) == 0) {
    return E_INVALIDARG;
  }
  std::u16string canonical;
  if (!CanonicalClsid(clsid.text, canonical)) {
    return REGDB_E_CLASSNOTREG;
  }
  // Copied out under the lock and called after it. The mutex is not recursive, so a factory that
  // creates or registers another class would otherwise lock it twice.
  ContextObjectFactory factory;
  {
    ClassRegistry& registry = Classes();
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, entry] : registry.byFoldedProgId) {
      if (entry.clsid.text == canonical) {
        factory = entry.factory;
        break;
      }
    }
  }
  if (!factory) {
    return REGDB_E_CLASSNOTREG;
  }
  // The factory runs outside the lock, so that constructing one object may create another.
  try {
    std::shared_ptr<Dispatch> created;
    const HResult hr = factory(context, created);
    if (Failed(hr)) {
      return hr;
    }
    if (created == nullptr) {
      return E_FAIL;
    }
    out = std::move(created);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HResult OleRun(const std::shared_ptr<Dispatch>& object) {
  if (object == nullptr) {
    return E_INVALIDARG;
  }
  try {
    // Exceptions from the object end here as E_FAIL; callers see only status codes.
    return object->Run();
  } catch (...) {
    return E_FAIL;
  }
}

std::int32_t GetUserDefaultLCID() {
  // A fixed value: the settings of the user or the machine have no effect.
  return kLocaleChinesePrc;
}

// ---- Per-thread message queue ----

namespace {

struct MessageQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Message> messages;
  // Set once, when the owning ThreadQueue ends, and guarded by `mutex` like the messages.
  bool closed = false;
};

struct QueueRegistry {
  std::mutex mutex;
  // Shared ownership lets a poster keep using a queue it has looked up even if the owning thread
  // ends in the meantime.
  std::unordered_map<ThreadId, std::shared_ptr<MessageQueue>> queues;
};

// Never destroyed, like the class registry: a thread may post while the process exits.
QueueRegistry& Queues() {
  static QueueRegistry* registry = new QueueRegistry;
  return *registry;
}

// Starts at 1 because ThreadIdentity::id gives 0 when it holds no queue. Ids are handed out in
// rising order, so a finished thread's id is not given to the next one.
std::atomic<ThreadId> g_nextThreadId{1};

}  // namespace

// A thread id and its queue, registered while this object lives.
class ThreadQueue {
 public:
  ThreadQueue() : id_(g_nextThreadId.fetch_add(1)), queue_(std::make_shared<MessageQueue>()) {
    QueueRegistry& registry = Queues();
    std::lock_guard lock(registry.mutex);
    registry.queues.emplace(id_, queue_);
  }
  ~ThreadQueue() {
    {
      // The registry lock is released before the queue's own lock is taken; PostThreadMessage does
      // the same, so the two are never held together.
      QueueRegistry& registry = Queues();
      std::lock_guard lock(registry.mutex);
      registry.queues.erase(id_);
    }
    // A poster that found the queue just before it left the registry sees `closed` and fails;
    // messages still waiting are destroyed here, outside the lock.
    std::deque<Message> left;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->closed = true;
      left.swap(queue_->messages);
    }
  }
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  ThreadId id() const { return id_; }
  MessageQueue& queue() { return *queue_; }

 private:
  ThreadId id_;
  std::shared_ptr<MessageQueue> queue_;
};

namespace {

// The calling thread's id and queue: made on first use, ended with the thread or its routine.
thread_local std::unique_ptr<ThreadQueue> t_queue;

ThreadQueue& CurrentQueue() {
  // Asking for the current id is enough to create and register the queue, so an id got from
  // CurrentThreadId can be posted to at once.
  if (t_queue == nullptr) {
    t_queue = std::make_unique<ThreadQueue>();
  }
  return *t_queue;
}

}  // namespace

// The queue is registered here, before any thread adopts it. Messages posted to id() in the
// meantime wait until BeginRoutine hands the queue to the routine's thread.
ThreadIdentity::ThreadIdentity() : queue_(std::make_unique<ThreadQueue>()) {}
// Defined here because destroying the unique_ptr needs the complete ThreadQueue type.
ThreadIdentity::~ThreadIdentity() = default;
ThreadIdentity::ThreadIdentity(ThreadIdentity&&) noexcept = default;
ThreadIdentity& ThreadIdentity::operator=(ThreadIdentity&&) noexcept = default;

ThreadId ThreadIdentity::id() const {
  return queue_ != nullptr ? queue_->id() : 0;
}

void BeginRoutine(ThreadIdentity identity) {
  // Any queue the thread had before is destroyed by this assignment, along with its waiting
  // messages. An identity that was moved from leaves the thread without one until its next use.
  t_queue = std::move(identity.queue_);
}

void EndRoutine() {
  // Posts to the old id fail from here on. If the thread uses messages again, it gets a new queue
  // under a new id.
  t_queue.reset();
  t_apartmentCount = 0;
}

ThreadId CurrentThreadId() {
  return CurrentQueue().id();
}

// Returns false when the id is unknown or its queue has ended. True means only that the message
// was queued: it is dropped unrun if the receiver ends before taking it.
bool PostThreadMessage(ThreadId thread, Message message) {
  std::shared_ptr<MessageQueue> queue;
  {
    QueueRegistry& registry = Queues();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.queues.find(thread);
    if (it == registry.queues.end()) {
      return false;
    }
    queue = it->second;
  }
  {
    std::lock_guard lock(queue->mutex);
    if (queue->closed) {
      return false;  // `message` is destroyed here, on the poster's side
    }
    queue->messages.push_back(std::move(message));
  }
  // Notified after the lock is released, so the woken receiver does not at once block on it. The
  // local shared_ptr keeps the condition variable alive.
  queue->ready.notify_one();
  return true;
}

// Never waits. The front message is copied and stays queued, so the next GetMessage returns the
// same one; a null `next` only asks whether there is one.
bool PeekMessage(Message* next) {
  MessageQueue& queue = CurrentQueue().queue();
  std::lock_guard lock(queue.mutex);
  if (queue.messages.empty()) {
    return false;
  }
  if (next != nullptr) {
    *next = queue.messages.front();
  }
  return true;
}

bool GetMessage(Message& out) {
  MessageQueue& queue = CurrentQueue().queue();
  Message taken;
  {
    std::unique_lock lock(queue.mutex);
    // Waits without a time limit. The condition is checked before sleeping and after each wake-up,
    // so earlier posts and spurious wake-ups are both handled.
    queue.ready.wait(lock, [&] { return !queue.messages.empty(); });
    taken = std::move(queue.messages.front());
    queue.messages.pop_front();
  }
  // Assigned outside the lock, so destroying what `out` held before cannot hold up posters or lock
  // the queue again.
  out = std::move(taken);
  // The quit message is also removed and stored in `out`; false ends the usual loop of GetMessage
  // and DispatchMessage.
  return out.id != WM_QUIT;
}

void DispatchMessage(const Message& message) {
  // A message may carry only an id; calling an empty handler would throw.
  if (!message.handler) {
    return;
  }
  try {
    message.handler();
  } catch (...) {
    // Failures are silent; a message is fire and forget.
  }
}

}  // namespace kelvaro::platform
