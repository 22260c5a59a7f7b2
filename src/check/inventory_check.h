// The inventory check: one poll of the exchange centre, from the request to the log line and the
// alarm.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "support/text.h"

namespace kelvaro {

class JsonDocument;

inline constexpr std::int32_t kInventoryReplyCap = 64 * 1024;

// What a check needs of the program around it. The program sets it once at start-up, before any
// check can run; tests and load tools set their own (a log sink instead of the window, say).
struct InventoryCheckSetup {
  // The program-wide document every reply is loaded into, and the lock that keeps two checks
  // from loading and reading it at the same time. Without a document the stock text is empty.
  JsonDocument* document = nullptr;
  std::mutex* documentLock = nullptr;
  // Appends one line to the log (the main window's log box). Called on the check's thread; it
  // returns once the line is in. Without one the line goes nowhere.
  std::function<void(const Text& line)> appendToLog;
  // Told the stock text of every check whose line went into the log, in the order the lines went
  // in: while it is set, one check at a time appends its line and reports. Called on the check's
  // thread, after the line and before the alarm; it must return at once (hand the stock on).
  std::function<void(const Text& stock)> stockLogged;
  // Scheme and host of the exchange centre; empty means the one the program was built for.
  Text exchangeCentre;
  // The longest reply a check takes; a longer one fails the exchange and logs an empty stock.
  // The reply is a few bytes of JSON: the cap keeps what checks hold at once (every check in
  // flight, and those waiting for the document's lock, hold one reply each, and loading it into
  // the engine costs a few times its size) small, however large the exchange's replies.
  std::int32_t maxReplyBytes = kInventoryReplyCap;
};

// Installs the setup for checks that start from now on (a running check keeps the one it began
// with). An empty setup detaches the checks from the program.
void SetInventoryCheckSetup(InventoryCheckSetup setup);

// The scheme and host the program was built to poll.
Text BuiltInExchangeCentre();
// The address a check posts to, for the given exchange centre.
Text InventoryCheckUrl(const Text& exchangeCentre);

// One complete poll: posts the inventory request, reads "invent" out of the JSON reply, appends
// one time-stamped line to the log and plays the alarm when the stock is above zero. Runs on a
// worker thread; several may run at once.
void RunInventoryCheck();

}  // namespace kelvaro
