// What a check costs over TLS beside the same check over plain HTTP: one WebRequest of the
// inventory form per iteration against a loopback server of this process, which closes its
// connection after every N-th reply (0: never; 1: every check opens a connection; 3: as a server
// limiting the requests per connection). CPU time is the calling thread's, the whole client side
// of the exchange; the server runs on threads of its own. Counters per check: new connections,
// TLS handshakes, and of those the ones that took up an earlier session. BM_TrustStoreLoad is the
// reading of the system's certificates, which every new TLS connection paid before the process
// kept one set of them. The server's certificate is trusted beside the system's bundle, so that
// each new connection's context takes as many certificates as it does in the program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bench_support.h"
#include "check/inventory_check.h"
#include "common/test_http_server.h"
#include "inventory_request_bench.h"
#include "platform/automation/apartment.h"
#include "platform/http/http_request.h"
#include "support/text.h"
#include "web/web_request.h"

namespace {

using namespace kelvaro;

// The system's bundle as libcurl is built to read it on Debian; empty where there is none.
std::string SystemBundle() {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Check(benchmark::State& state, bool tls) {
  const int closeEvery = static_cast<int>(state.range(0));
  test::TestHttpServer server;
  if (!(tls ? server.StartTls("127.0.0.1") : server.Start())) {
    state.SkipWithError("the loopback server did not start");
    return;
  }
  std::atomic<long> served{0};
  server.SetHandler([&](const test::RecordedRequest&) {
    test::Reply reply = test::Reply::Ok(R"({"invent":0})", "application/json");
    if (closeEvery > 0 && ++served % closeEvery == 0) {
      reply.Header("Connection", "close").CloseAfter();
    }
    return reply;
  });
  if (tls) {
    platform::SetHttpTrustedCertificatesForTesting(SystemBundle() + "\n" + server.certificatePem());
    platform::PrepareHttpTrustStore();
  }
  const Text url =
      InventoryCheckUrl(Text(tls ? "https://" + server.hostPort() : "http://" + server.hostPort()));
  const long connectionsBefore = platform::GetHttpConnectionStats().connectionsOpened;
  const platform::HttpTlsStats tlsBefore = platform::GetHttpTlsStats();
  bench::WebRequestsOfTheForm(state, url);
  const platform::HttpTlsStats tlsAfter = platform::GetHttpTlsStats();
  const double checks = static_cast<double>(state.iterations());
  state.counters["connections_per_check"] =
      static_cast<double>(platform::GetHttpConnectionStats().connectionsOpened -
                          connectionsBefore) /
      checks;
  state.counters["handshakes_per_check"] =
      static_cast<double>(tlsAfter.handshakes - tlsBefore.handshakes) / checks;
  state.counters["resumed_per_check"] =
      static_cast<double>(tlsAfter.resumed - tlsBefore.resumed) / checks;
  state.counters["loads_during_checks"] =
      static_cast<double>(tlsAfter.trustStoreLoads - tlsBefore.trustStoreLoads);
  platform::SetHttpTrustedCertificatesForTesting({});
}

void BM_PlainCheck(benchmark::State& state) {
  Check(state, false);
}
BENCHMARK(BM_PlainCheck)->Arg(0)->Arg(3)->Arg(1);

void BM_TlsCheck(benchmark::State& state) {
  Check(state, true);
}
BENCHMARK(BM_TlsCheck)->Arg(0)->Arg(3)->Arg(1);

void BM_TrustStoreLoad(benchmark::State& state) {
  for (auto _ : state) {
    platform::SetHttpTrustedCertificatesForTesting({});  // the system's, read again
    platform::PrepareHttpTrustStore();
  }
}
BENCHMARK(BM_TrustStoreLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  platform::RegisterHttpRequestClass();
  platform::CoInitialize(nullptr);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  platform::CoUninitialize();
  return 0;
}
