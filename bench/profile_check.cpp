// kelvaro-profile-check: runs one piece of a check a fixed number of times, for a profiler
// (valgrind --tool=callgrind) that the timing loops of the benchmarks would confuse.
//
//   kelvaro-profile-check PIECE [COUNT]
//   PIECE: heap | document | parse-member | timestamp | request | check
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "check/inventory_check.h"
#include "json/json_document.h"
#include "platform/automation/apartment.h"
#include "platform/http/http_request.h"
#include "platform/script/script_control.h"
#include "support/automation_object.h"
#include "time/timestamp.h"
#include "web/web_request.h"

int main(int argc, char** argv) {
  using namespace kelvaro;
  if (argc < 2) {
    std::fprintf(stderr,
                 "Usage: kelvaro-profile-check heap|document|parse-member|timestamp|request|check "
                 "[COUNT]\n");
    return 2;
  }
  const std::string piece = argv[1];
  const long count = argc > 2 ? std::atol(argv[2]) : 200;
  // Comes before any piece, since the heap piece creates its control by a registered name and
  // counts a failure for each one that cannot be made.
  platform::RegisterHttpRequestClass();
  platform::RegisterScriptControlClasses();
  platform::CoInitialize(nullptr);
  long failures = 0;
  if (piece == "heap") {
    for (long i = 0; i < count; ++i) {
      // Declared inside the loop, so that making and releasing the control both fall within every
      // round. Only a failed Create counts as a failure; the result of Write is not looked at.
      AutomationObject control;
      failures += control.Create("MSScriptControl.ScriptControl") ? 0 : 1;
      control.Write("Language", {"JavaScript"});
    }
  } else if (piece == "document") {
    for (long i = 0; i < count; ++i) {
      JsonDocument document;
      failures += document.GetEngine().IsEmpty() ? 1 : 0;
    }
  } else if (piece == "parse-member") {
    // One document serves all rounds, unlike in the document piece: its construction is paid once,
    // which leaves the profile to Parse and GetMember.
    JsonDocument document;
    for (long i = 0; i < count; ++i) {
      document.Parse("{\"invent\":5}");
      failures += document.GetMember("invent").ToJson() == Text("5") ? 0 : 1;
    }
  } else if (piece == "timestamp") {
    for (long i = 0; i < count; ++i) {
      failures += TimestampToText(CurrentTimestamp()).empty() ? 1 : 0;
    }
  } else if (piece == "request" || piece == "check") {
    // Lives until the end of this branch, so the exchange object outlasts every round of either
    // piece. A failed start ends the program with 1, where bad usage gives 2.
    bench::DemoExchange exchange;
    if (!exchange.Start({})) {
      std::fprintf(stderr, "the demo exchange did not start: %s\n", exchange.firstLine().c_str());
      return 1;
    }
    if (piece == "request") {
      const Text url = InventoryCheckUrl(Text(exchange.Centre()));
      for (long i = 0; i < count; ++i) {
        failures +=
            WebRequest(url, {.method = kMethodPost, .textBody = Text(bench::kInventoryForm)})
                    .empty()
                ? 1
                : 0;
      }
    } else {
      JsonDocument document;
      std::mutex lock;
      long lines = 0;
      InventoryCheckSetup setup;
      // The setup takes the addresses of these locals, and its log function refers to the line
      // counter, so the empty setup after the loop has to replace it before the branch ends.
      setup.document = &document;
      setup.documentLock = &lock;
      setup.appendToLog = [&](const Text&) { ++lines; };
      setup.exchangeCentre = Text(exchange.Centre());
      SetInventoryCheckSetup(std::move(setup));
      for (long i = 0; i < count; ++i) {
        RunInventoryCheck();
      }
      SetInventoryCheckSetup({});
      // A check is counted by the line it logs: 200 checks that logged 198 lines give 2 failures.
      failures = count - lines;
    }
  } else {
    std::fprintf(stderr, "kelvaro-profile-check: unknown piece '%s'\n", piece.c_str());
    return 2;
  }
  platform::CoUninitialize();
  std::printf("%s x %ld: %ld failures\n", piece.c_str(), count, failures);
  return failures == 0 ? 0 : 1;
}
