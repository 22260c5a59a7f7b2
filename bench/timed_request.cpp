/*
 * Times the Send calls of HTTP request objects by putting a forwarding wrapper round each. The
 * registered factory makes a real object and wraps it; the wrapper notes its times in a record
 * kept per thread, which LastSend hands out, so they must be read on the thread that sent.
 */
#include "timed_request.h"

#include <memory>

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch.h"
#include "platform/http/http_request.h"

namespace kelvaro::bench {

namespace {

thread_local SendTimes lastSend;

class TimedHttpRequest final : public platform::Dispatch {
 public:
  explicit TimedHttpRequest(std::shared_ptr<platform::Dispatch> inner) : inner_(std::move(inner)) {
    // Begin, end and valid still describe the thread's previous Send until this object sends.
    lastSend.created = Clock::now();
    if (platform::Failed(inner_->GetIdOfName(u"Send", sendId_))) {
      sendId_ = platform::DISPID_UNKNOWN;
    }
  }
  platform::HResult GetIdOfName(std::u16string_view name, platform::DispId& id) override {
    return inner_->GetIdOfName(name, id);
  }
  platform::HResult Invoke(platform::DispId id, std::uint32_t flags,
                           std::span<const platform::Variant> args, platform::Variant* result,
                           std::int32_t lcid) override {
    if (id != sendId_) {
      return inner_->Invoke(id, flags, args, result, lcid);
    }
    lastSend.begin = Clock::now();
    const platform::HResult hr = inner_->Invoke(id, flags, args, result, lcid);
    lastSend.end = Clock::now();
    // Set whatever hr says, so a Send that returned a failure is timed too.
    lastSend.valid = true;
    return hr;
  }
  platform::HResult Run() override { return inner_->Run(); }

 private:
  std::shared_ptr<platform::Dispatch> inner_;
  platform::DispId sendId_ = platform::DISPID_UNKNOWN;
};

}  // namespace

SendTimes& LastSend() {
  return lastSend;
}

void RegisterTimedHttpRequestClass() {
  platform::RegisterHttpRequestClass();
  platform::RegisterClass(
      platform::kHttpRequestProgId, platform::Clsid{platform::kHttpRequestClsid},
      []() -> std::shared_ptr<platform::Dispatch> {
        // Made directly rather than by its registered name, which by then leads to this factory.
        std::shared_ptr<platform::Dispatch> inner = platform::CreateHttpRequest();
        if (!inner) {
          return nullptr;
        }
        return std::make_shared<TimedHttpRequest>(std::move(inner));
      });
}

}  // namespace kelvaro::bench
