#include "platform/http/trust_store.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_request.h"

namespace kelvaro::platform::http {
namespace {

// The certificates, parsed once. A connection's context gets a reference to each (no copy, no
// parse), in the store libcurl made for it: libcurl sets its verification flags on that store, so
// a store shared between the contexts of several threads would be written to by all of them.
struct Certificates {
  std::vector<X509*> certificates;
  std::string directory;  // looked up by name when a certificate is not among them
  Certificates() = default;
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;
  ~Certificates() {
    for (X509* c : certificates) {
      X509_free(c);
    }
  }
};

struct TrustStore {
  std::mutex mutex;
  std::shared_ptr<const Certificates> loaded;  // guarded by mutex
  std::string testPem;                         // guarded by mutex; empty: the system's certificates
  std::atomic<long> loads{0};
  std::atomic<long> handshakes{0};
  std::atomic<long> resumed{0};
  int handshakeCounted = -1;  // the SSL ex-data index marking a connection already counted
};

TrustStore& Trust() {
  static TrustStore& trust = *[] {
    auto* t = new TrustStore;  // connections may still be made while the process ends
    t->handshakeCounted = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return t;
  }();
  return trust;
}

void ReadPem(BIO* in, Certificates& into) {
  while (X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    into.certificates.push_back(certificate);
  }
}

// The certificates libcurl would load by itself: its built-in bundle and directory.
void ReadSystemCertificates(Certificates& into) {
  CURL* easy = curl_easy_init();
  if (!easy) {
    return;
  }
  char* file = nullptr;
  char* directory = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory);
  if (file && *file) {
    if (BIO* in = BIO_new_file(file, "r")) {
      ReadPem(in, into);
      BIO_free(in);
    }
  }
  if (directory && *directory) {
    into.directory = directory;
  }
  curl_easy_cleanup(easy);
}

// The certificates, read on first use.
std::shared_ptr<const Certificates> Load(TrustStore& t) {
  std::lock_guard lock(t.mutex);
  if (!t.loaded) {
    auto certificates = std::make_shared<Certificates>();
    if (t.testPem.empty()) {
      ReadSystemCertificates(*certificates);
    } else if (BIO* in = BIO_new_mem_buf(t.testPem.data(), static_cast<int>(t.testPem.size()))) {
      ReadPem(in, *certificates);
      BIO_free(in);
    }
    ++t.loads;
    t.loaded = std::move(certificates);
  }
  return t.loaded;
}

// A handshake is complete once per connection; TLS 1.3 reports its later session tickets the same
// way, so each connection is counted at its first report only.
void OnInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) {
    return;
  }
  TrustStore& t = Trust();
  auto* mutableSsl = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(mutableSsl, t.handshakeCounted) != nullptr) {
    return;
  }
  SSL_set_ex_data(mutableSsl, t.handshakeCounted, &t);  // any pointer but null marks it
  ++t.handshakes;
  if (SSL_session_reused(mutableSsl)) {
    ++t.resumed;
  }
}

}  // namespace

CURLcode OnSslContext(CURL*, void* sslContext, void*) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  const std::shared_ptr<const Certificates> certificates = Load(Trust());
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!store) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  for (X509* certificate : certificates->certificates) {
    X509_STORE_add_cert(store, certificate);  // takes a reference
  }
  if (!certificates->directory.empty()) {
    X509_STORE_load_path(store, certificates->directory.c_str());
  }
  SSL_CTX_set_info_callback(context, OnInfo);
  return CURLE_OK;
}

}  // namespace kelvaro::platform::http

namespace kelvaro::platform {

void PrepareHttpTrustStore() {
  http::Load(http::Trust());
}

void SetHttpTrustedCertificatesForTesting(std::string pem) {
  http::TrustStore& t = http::Trust();
  std::lock_guard lock(t.mutex);
  t.testPem = std::move(pem);
  t.loaded.reset();  // read again for the next connection
}

HttpTlsStats GetHttpTlsStats() {
  http::TrustStore& t = http::Trust();
  return {t.loads.load(), t.handshakes.load(), t.resumed.load()};
}

}  // namespace kelvaro::platform
