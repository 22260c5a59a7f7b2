// The costs inside one inventory check, one piece at a time, on the calling thread:
//   JsonDocument construction (a script control with the library loaded), and its destruction;
//   Parse + GetMember + ToJson of {"invent":5};
//   WebRequest of the inventory form against the demo exchange on loopback;
//   CurrentTimestamp + TimestampToText;
//   starting the alarm on the real wave output (SDL's dummy driver);
//   and one whole RunInventoryCheck with a log sink, for the sum of the parts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "bench_support.h"
#include "check/alarm_sound.h"
#include "check/inventory_check.h"
#include "inventory_request_bench.h"
#include "json/json_document.h"
#include "platform/automation/apartment.h"
#include "platform/http/http_request.h"
#include "platform/script/script_control.h"
#include "platform/sound/wave_output.h"
#include "support/automation_object.h"
#include "time/timestamp.h"

namespace {

using namespace kelvaro;

std::unique_ptr<bench::DemoExchange> exchange;

// A bare control: the engine heap alone, without the library.
void BM_ScriptControlBare(benchmark::State& state) {
  for (auto _ : state) {
    AutomationObject control;
    if (!control.Create("MSScriptControl.ScriptControl")) {
      state.SkipWithError("the script control cannot be created");
      break;
    }
    control.Write("Language", {"JavaScript"});
    benchmark::DoNotOptimize(control);
  }
}
BENCHMARK(BM_ScriptControlBare);

// What every new document costs: a control, the library loaded, the variables set; then released.
void BM_JsonDocumentConstruction(benchmark::State& state) {
  for (auto _ : state) {
    JsonDocument document;
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_JsonDocumentConstruction);

// The parse of the reply and the read of its stock member, on a long-lived document as the
// program's is.
void BM_ParseGetMemberToJson(benchmark::State& state) {
  JsonDocument document;
  const Text reply("{\"invent\":5}");
  for (auto _ : state) {
    document.Parse(reply);
    JsonDocument member = document.GetMember("invent");
    Text stock = member.ToJson();
    if (stock != Text("5")) {
      state.SkipWithError("the stock text is not 5");
      break;
    }
    benchmark::DoNotOptimize(stock);
  }
}
BENCHMARK(BM_ParseGetMemberToJson);

void BM_WebRequest(benchmark::State& state) {
  bench::WebRequestOfTheForm(state, exchange.get());
}
BENCHMARK(BM_WebRequest);

void BM_TimestampToText(benchmark::State& state) {
  for (auto _ : state) {
    Text stamp = CurrentTimestamp();
    Text text = TimestampToText(stamp);
    if (text.empty()) {
      state.SkipWithError("no time text");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TimestampToText);

// From the call to the moment the audio thread has handed the sound to the mixer.
void BM_AlarmStart(benchmark::State& state) {
  for (auto _ : state) {
    platform::PlayWaveFromMemory(AlarmSound());
    auto format = platform::OpenWaveOutputFormat();
    benchmark::DoNotOptimize(format);
  }
  platform::ShutdownWaveOutput();
}
// Every play runs for five seconds and takes a mixer channel: keep the count bounded.
BENCHMARK(BM_AlarmStart)->Iterations(200);

void BM_RunInventoryCheck(benchmark::State& state) {
  if (!bench::ExchangeRunning(state, exchange.get())) {
    return;
  }
  JsonDocument document;
  std::mutex lock;
  std::atomic<long> lines{0};
  InventoryCheckSetup setup;
  setup.document = &document;
  setup.documentLock = &lock;
  setup.appendToLog = [&](const Text&) { lines.fetch_add(1, std::memory_order_relaxed); };
  setup.exchangeCentre = Text(exchange->Centre());
  SetInventoryCheckSetup(std::move(setup));
  for (auto _ : state) {
    RunInventoryCheck();
  }
  SetInventoryCheckSetup({});
  if (lines.load() != static_cast<long>(state.iterations())) {
    state.SkipWithError("a check logged no line");
  }
}
BENCHMARK(BM_RunInventoryCheck);

}  // namespace

int main(int argc, char** argv) {
  // The alarm goes to SDL's dummy driver: real mixing, no sound card.
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  platform::RegisterHttpRequestClass();
  platform::RegisterScriptControlClasses();
  platform::CoInitialize(nullptr);
  // Every benchmark that needs it skips itself with an error when it did not start.
  exchange = std::make_unique<bench::DemoExchange>(std::vector<std::string>{});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  exchange.reset();
  platform::CoUninitialize();
  return 0;
}
