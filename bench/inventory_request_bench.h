// The inventory request as the benchmark programs time it. kelvaro-bench-check and
// kelvaro-bench-request both run BM_WebRequest (each registers it with its own measure of time);
// its loop is this one.
#pragma once

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "check/inventory_check.h"
#include "support/text.h"
#include "web/web_request.h"

namespace kelvaro::bench {

// True when `exchange` runs; otherwise the benchmark is skipped with an error.
inline bool ExchangeRunning(benchmark::State& state, const DemoExchange* exchange) {
  if (exchange == nullptr || !exchange->Running()) {
    state.SkipWithError("no demo exchange");
    return false;
  }
  return true;
}

// One WebRequest of the inventory form to `url` per iteration; an empty reply ends the run with
// an error.
inline void WebRequestsOfTheForm(benchmark::State& state, const Text& url) {
  const Text form(kInventoryForm);
  for (auto _ : state) {
    Bytes body = WebRequest(url, {.method = kMethodPost, .textBody = form});
    if (body.empty()) {
      state.SkipWithError("empty reply");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}

// One WebRequest of the inventory form against `exchange` per iteration.
inline void WebRequestOfTheForm(benchmark::State& state, const DemoExchange* exchange) {
  if (!ExchangeRunning(state, exchange)) {
    return;
  }
  WebRequestsOfTheForm(state, InventoryCheckUrl(Text(exchange->Centre())));
}

}  // namespace kelvaro::bench
