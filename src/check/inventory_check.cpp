#include "check/inventory_check.h"

#include <memory>
#include <utility>

#include "check/alarm_sound.h"
#include "check/log_line.h"
#include "json/json_document.h"
#include "platform/automation/message_queue.h"
#include "platform/sound/wave_output.h"
#include "support/automation_object.h"
#include "time/timestamp.h"
#include "web/web_request.h"

#ifndef KELVARO_EXCHANGE_CENTRE
#error "KELVARO_EXCHANGE_CENTRE names the exchange centre the program polls"
#endif

namespace kelvaro {

namespace {

// The one product the program watches.
const char kInventoryPath[] = "/exchangecenter/orderCheckInventory.jhtml";
const char kInventoryForm[] = "productId=1610002&inventoryId=201509070000001127";

// The setup and the locks are never destroyed: checks run on detached threads, and a process that
// ends through exit() while they run must not take them away under a check.
std::mutex& SetupMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const InventoryCheckSetup>& CurrentSetup() {
  static auto* const setup =
      new std::shared_ptr<const InventoryCheckSetup>(std::make_shared<const InventoryCheckSetup>());
  return *setup;
}

std::mutex& LineOrderMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const InventoryCheckSetup> TakeSetup() {
  std::lock_guard lock(SetupMutex());
  return CurrentSetup();
}

// The reply into the program-wide document, the member "invent" out of it as JSON.
Text ReadStock(const InventoryCheckSetup& setup, const Text& reply) {
  if (setup.document == nullptr) {
    return Text();
  }
  // Two checks must not load and read the shared document at the same time, and nothing slow
  // runs while they are kept apart: the controls that Parse and GetMember need are taken
  // beforehand on this thread (from the set of clean controls; made only when it has none), the
  // control Parse lets go of comes back in `parseControl`, which gives it back once the lock is
  // released, and the member is a document of the check's own, so rendering it needs no lock.
  JsonDocument parseControl = JsonDocument::ForLoad();
  JsonDocument memberControl = JsonDocument::ForLoad();
  JsonDocument member = [&] {
    std::unique_lock<std::mutex> lock;
    if (setup.documentLock != nullptr) {
      lock = std::unique_lock(*setup.documentLock);
    }
    // A failed parse leaves null or undefined in the document, and the member's text is empty.
    setup.document->Parse(reply, std::move(parseControl));
    return setup.document->GetMember("invent", std::move(memberControl));
  }();
  return member.ToJson();
}

// The messages queued for this thread itself, up to a quit message.
void HandleOwnMessages() {
  platform::Message next;
  while (platform::PeekMessage(&next) && next.id != platform::WM_QUIT) {
    platform::Message message;
    if (!platform::GetMessage(message)) {
      break;
    }
    platform::DispatchMessage(message);
  }
}

}  // namespace

void SetInventoryCheckSetup(InventoryCheckSetup setup) {
  auto installed = std::make_shared<const InventoryCheckSetup>(std::move(setup));
  std::lock_guard lock(SetupMutex());
  CurrentSetup() = std::move(installed);
}

Text BuiltInExchangeCentre() {
  return Text(KELVARO_EXCHANGE_CENTRE);
}

Text InventoryCheckUrl(const Text& exchangeCentre) {
  return ConcatText(
      {exchangeCentre.empty() ? BuiltInExchangeCentre() : exchangeCentre, Text(kInventoryPath)});
}

void RunInventoryCheck() {
  const std::shared_ptr<const InventoryCheckSetup> setup = TakeSetup();

  // Only the reply body is used, cut before its first zero byte.
  const Text reply = [&] {
    Bytes body = WebRequest(InventoryCheckUrl(setup->exchangeCentre),
                            {.method = kMethodPost,
                             .textBody = Text(kInventoryForm),
                             .maxReplyBytes = setup->maxReplyBytes});
    return ToText(std::move(body));
  }();

  const Text stock = ReadStock(*setup, reply);

  // Date, time and milliseconds of the line all come from one timestamp, so the
  // milliseconds always belong to the second shown.
  const Text stamp = CurrentTimestamp();
  const Text dateTime = TimestampToText(stamp);
  const Text milliseconds = TextRight(stamp, 3);

  const Text line =
      ConcatText({dateTime, Text(":"), milliseconds, Text(kStockMarker), stock, Text("\r\n")});
  if (setup->stockLogged) {
    // Lines and reports in one order: whoever follows the reports sees the stock as the log
    // shows it, however the checks overlap.
    std::lock_guard order(LineOrderMutex());
    if (setup->appendToLog) {
      setup->appendToLog(line);
    }
    setup->stockLogged(stock);
  } else if (setup->appendToLog) {
    setup->appendToLog(line);
  }

  // The alarm plays on its own; the check does not wait for it.
  if (ToInteger(stock) > 0) {
    platform::PlayWaveFromMemory(AlarmSound());
  }

  HandleOwnMessages();
}

}  // namespace kelvaro
