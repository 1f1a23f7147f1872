// The certificates the HTTP client trusts.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <mutex>

#include "base/http_internal.h"

namespace base::http_internal {

namespace {

bool AddPemCerts(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio || !store) {
    BIO_free(bio);
    return false;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return true;
}

// curl's own CA bundle file, when it names one.
const char* DefaultCaFile() {
  static const char* const file = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->age >= 7 && v->cainfo && *v->cainfo ? v->cainfo : nullptr;
  }();
  return file;
}

// The trusted certificates, parsed once for the whole process. Left to
// itself, curl parses the CA bundle again for each multi handle (close to
// 1 MiB of heap and some milliseconds each), and the pools hold several.
// Each TLS connection's context takes a reference to this one store; the
// store is built anew only when the test-only extra CA changes.
struct SharedTrust {
  std::mutex mu;
  StoreRef store;
  std::shared_ptr<const std::string> extra;  // test builds: the extra CA it holds
  int built = 0;
};

SharedTrust& TheTrust() {
  static SharedTrust t;
  return t;
}

}  // namespace

#ifdef OLVENRAY_TEST_HOOKS
CURLcode AddExtraCA(CURL*, void* sslctx, void* pem) {
  return AddPemCerts(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx)), *static_cast<const std::string*>(pem))
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}
#endif

StoreRef TrustedStore(const std::shared_ptr<const std::string>& extra) {
  const char* file = DefaultCaFile();
  if (!file) return {};
  SharedTrust& t = TheTrust();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.store.store || t.extra != extra) {
    StoreRef fresh(X509_STORE_new());
    if (!fresh.store || X509_STORE_load_file(fresh.store, file) != 1 ||
        (extra && !extra->empty() && !AddPemCerts(fresh.store, *extra))) {
      ERR_clear_error();
      return {};
    }
    // As curl sets up a store it loads.
    X509_STORE_set_flags(fresh.store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    t.store = std::move(fresh);
    t.extra = extra;
    ++t.built;
  }
  if (X509_STORE_up_ref(t.store.store) != 1) return {};
  return StoreRef(t.store.store);
}

CURLcode UseTrustedStore(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace base::http_internal

#ifdef OLVENRAY_TEST_HOOKS
namespace base::testhooks {
int TrustStoresBuilt() {
  auto& t = http_internal::TheTrust();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.built;
}
}  // namespace base::testhooks
#endif
