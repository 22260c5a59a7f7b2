// Inventory checks against a server of the test's own, as the program runs them: each on a thread
// of its own, loading its reply into one shared document under the program's lock, logging into a
// sink and "ringing" into the wave output's observer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check/alarm_sound.h"
#include "check/inventory_check.h"
#include "check/log_line.h"
#include "json/json_document.h"
#include "platform/http/http_request.h"
#include "platform/script/script_control.h"
#include "platform/sound/wave_output.h"

namespace kelvaro::test {

inline constexpr char kInventoryPath[] = "/exchangecenter/orderCheckInventory.jhtml";

// The stock text of a line as a check writes it (ended by CR LF). A line of any other form comes
// back marked, so that a comparison shows it.
inline std::string StockOf(const std::string& line) {
  const std::optional<std::string_view> stock = StockOfLogLine(line);
  if (!stock || !line.ends_with("\r\n")) {
    return "<malformed line: " + line + ">";
  }
  return std::string(*stock);
}

// The automation classes a check creates, registered before any member below is made (the
// document creates its control when constructed).
struct RegisteredClasses {
  RegisteredClasses() {
    platform::RegisterHttpRequestClass();
    platform::RegisterScriptControlClasses();
  }
};

class CheckHarness : private RegisteredClasses {
 public:
  CheckHarness() {
    platform::SetWaveOutputObserver([this](std::span<const unsigned char> wav) {
      EXPECT_EQ(wav.data(), AlarmSound().data());
      ++alarms_;
    });
  }
  ~CheckHarness() {
    SetInventoryCheckSetup({});
    platform::SetWaveOutputObserver({});
  }
  CheckHarness(const CheckHarness&) = delete;
  CheckHarness& operator=(const CheckHarness&) = delete;

  // Points the checks that start from now on at `centre` ("http://127.0.0.1:PORT"), taking
  // replies of up to `maxReplyBytes`. Without the document a check stops at the reply text.
  void PointAt(const std::string& centre, std::int32_t maxReplyBytes = kInventoryReplyCap,
               bool withDocument = true) {
    InventoryCheckSetup setup;
    setup.document = withDocument ? &document_ : nullptr;
    setup.documentLock = &documentLock_;
    setup.appendToLog = [this](const Text& line) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line.bytes());
    };
    setup.exchangeCentre = Text(centre.c_str());
    setup.maxReplyBytes = maxReplyBytes;
    SetInventoryCheckSetup(std::move(setup));
  }

  // One check on a worker thread of its own; returns once it has ended.
  void RunCheck() {
    std::thread worker(RunInventoryCheck);
    worker.join();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard lock(linesMutex_);
    lines_.clear();
  }
  int alarms() const { return alarms_.load(); }
  void ClearAlarms() { alarms_ = 0; }

  // The shared document, as a check leaves it; use it only while no check runs.
  JsonDocument& document() { return document_; }

 private:
  JsonDocument document_;  // stands for the program-wide document
  std::mutex documentLock_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  std::atomic<int> alarms_{0};
};

}  // namespace kelvaro::test
