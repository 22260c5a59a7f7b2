// What WebRequest adds to an HTTP exchange: the inventory request against the demo exchange on
// loopback (a child process, so its CPU counts for nothing here), on a kept-alive connection,
//   by bare libcurl (one easy handle kept, the same request line, headers and form);
//   by the request object driven through its dispatch interface as WebRequest drives it;
//   by WebRequest itself.
// The figure is the process's CPU time per exchange; bare libcurl is the floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "check/inventory_check.h"
#include "inventory_request_bench.h"
#include "platform/automation/apartment.h"
#include "platform/http/http_request.h"
#include "support/automation_object.h"
#include "web/web_request.h"

namespace {

using namespace kelvaro;

std::unique_ptr<bench::DemoExchange> exchange;

using bench::kInventoryForm;

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareLibcurl(benchmark::State& state) {
  if (!bench::ExchangeRunning(state, exchange.get())) {
    return;
  }
  const std::string url = InventoryCheckUrl(Text(exchange->Centre())).bytes();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  const std::string lines[] = {"Accept: */*",
                               "Referer: " + url,
                               "Accept-Language: zh-cn",
                               "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)",
                               "Content-Type: application/x-www-form-urlencoded",
                               "Expect:"};
  for (const std::string& line : lines) {
    headers = curl_slist_append(headers, line.c_str());
  }
  std::string body, head;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kInventoryForm);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (auto _ : state) {
    body.clear();
    head.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body.empty()) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareLibcurl)->MeasureProcessCPUTime();

// The object's members as WebRequest calls them for the inventory check, without the text work
// around them.
void BM_RequestObject(benchmark::State& state) {
  if (!bench::ExchangeRunning(state, exchange.get())) {
    return;
  }
  const Text url = InventoryCheckUrl(Text(exchange->Centre()));
  const Text referer = ConcatText({"Referer: ", url});
  for (auto _ : state) {
    AutomationObject http;
    if (!http.Create("WinHttp.WinHttpRequest.5.1")) {
      state.SkipWithError("the request object cannot be created");
      break;
    }
    http.Call("SetTimeouts", {15000, 15000, 15000, 15000});
    http.Call("Open", {"POST", url, false});
    http.Call("SetRequestHeader", {"Accept", "*/*"});
    http.Call("SetRequestHeader", {"Referer", url});
    http.Call("SetRequestHeader", {"Accept-Language", "zh-cn"});
    http.Call("SetRequestHeader",
              {"User-Agent", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"});
    http.Call("SetRequestHeader", {"Content-Type", "application/x-www-form-urlencoded"});
    http.Call("Send", {Text(kInventoryForm)});
    Variant reply = http.ReadVariant("ResponseBody");
    Bytes body = VariantToBytes(reply);
    if (body.empty()) {
      state.SkipWithError("empty reply");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RequestObject)->MeasureProcessCPUTime();

void BM_WebRequest(benchmark::State& state) {
  bench::WebRequestOfTheForm(state, exchange.get());
}
BENCHMARK(BM_WebRequest)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RegisterHttpRequestClass();
  platform::CoInitialize(nullptr);
  // Every benchmark that needs it skips itself with an error when it did not start.
  exchange = std::make_unique<bench::DemoExchange>(std::vector<std::string>{});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  exchange.reset();
  platform::CoUninitialize();
  return 0;
}
