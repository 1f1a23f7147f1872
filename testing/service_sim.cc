/*
 * Simulates the service in-process for tests. Each ServiceSim makes its own CA and server
 * certificate, serves one route table over TLS and over plain HTTP on loopback ports, records each
 * request it serves, and registers its CA and host-to-port mapping with the process's HTTP test
 * hooks. httplib hands requests to SimState::Serve, which records them, picks the newest matching
 * route and turns its SimResponse into a buffered or streamed answer. DeviceRequests,
 * RelayControlPlane and CloudVMAgentAPI add routes answered from queues that tests fill, falling
 * back to standing answers. Connection threads hold SimState by shared_ptr, so it outlives the
 * ServiceSim while a handler still runs.
 */
#include "testing/service_sim.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/service.h"
#include "base/text.h"
#include "testing/signed_config.h"

namespace testing_support {

namespace {

// The longest the sim waits for busy connections when it shuts down; a
// handler still running after that keeps the server state alive by itself.
constexpr std::chrono::seconds kShutdownWait{3};

// How long the sim waits for a client's next bytes: its handshake, its
// first request (httplib counts that wait as keep-alive, so this is also
// the keep-alive limit), the rest of a request, room to write an answer. A
// loaded machine can leave a client unscheduled for seconds, so this is the
// clients' own generous limit. Clients keep their connections open, and
// httplib ends an idle one only at this limit: the sim's shutdown shuts its
// connections' sockets itself (ShutConnections).
constexpr time_t kClientWaitSeconds = 60;

// Shuts down the sockets this process accepted on `port`, so that their
// connection threads end now instead of waiting out the keep-alive limit.
// Called once the listener is closed (no socket but accepted ones has the
// sim's port as its own). /dev/fd lists the open descriptors on Linux and
// macOS alike.
void ShutConnections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/fd", ec)) {
    int fd = -1;
    try {
      // Names that are not numbers are skipped.
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // Descriptors that are not sockets, or that closed since the listing, fail getsockname and are
    // skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    int local = -1;
    if (addr.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (local == port) ::shutdown(fd, SHUT_RDWR);
  }
}

// Setup errors throw rather than return, so a broken fixture stops the test at construction.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("service sim: " + what); }

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

// The same kind of P-256 key serves both the CA and the server certificate.
Pkey NewEcKey() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) Fail("could not generate a key");
  return k;
}

// Adds an X.509v3 extension given in config-string form such as "critical,CA:TRUE"; the issuer
// goes into ctx so values like "keyid:always" can read the issuer's key identifier.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Fail("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds an unsigned v3 certificate (version field 2 means v3), valid from an hour back for seven
// days; with no issuer it names itself as issuer. Signing is a separate step so extensions can be
// added first.
Cert NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16 random bytes a positive serial, since DER integers are
  // signed.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  return c;
}

void SignCert(X509* c, EVP_PKEY* key) {
  if (X509_sign(c, key, EVP_sha256()) <= 0) Fail("could not sign a certificate");
}

std::string PemOf(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data is copied into the string before the BIO that owns it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIp(const std::string& h) {
  return !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
}

// Every live sim, so the process's HTTP hooks cover all of them (the newest
// first, so it wins for a host two sims share).
struct Live {
  std::mutex mu;
  std::vector<std::pair<const void*, std::pair<std::string, std::vector<std::string>>>> sims;  // ca pem, connect-to
};
Live& TheLive() {
  static Live l;
  return l;
}

// Rebuilds the hooks from every live sim, newest first, concatenating CA PEMs and connect-to
// entries; callers hold l.mu. Without OLVENRAY_TEST_HOOKS it does nothing.
void ApplyHooks() {
#ifdef OLVENRAY_TEST_HOOKS
  Live& l = TheLive();
  std::string pem;
  std::vector<std::string> connect_to;
  for (auto it = l.sims.rbegin(); it != l.sims.rend(); ++it) {
    pem += it->second.first;
    connect_to.insert(connect_to.end(), it->second.second.begin(), it->second.second.end());
  }
  base::testhooks::SetExtraCAPem(pem);
  base::testhooks::SetConnectTo(connect_to);
#endif
}

struct Route {
  std::string method;
  // Matched against the whole path without the query; method "*" matches any method.
  std::regex path;
  ServiceSim::Handler handler;
};

}  // namespace

// mu guards routes, requests and observer; stop_mu guards stopping and active and pairs with
// stop_cv.
struct SimState {
  std::unique_ptr<httplib::SSLServer> server;
  // The same routes over plain HTTP on a loopback port of their own.
  std::unique_ptr<httplib::Server> plain;
  std::mutex mu;
  std::vector<Route> routes;
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&, int)> observer;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  // Connection threads still running, counted by ConnectionThreads.
  int active = 0;

  bool Stopping() {
    std::lock_guard<std::mutex> lock(stop_mu);
    return stopping;
  }
  // Waits d unless the sim stops first; true when it stopped.
  bool WaitStop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(stop_mu);
    return stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void Serve(const httplib::Request& req, httplib::Response& res);
};

namespace {

// One thread per connection: a hung handler holds only its own thread (and,
// through it, the state), never the sim's shutdown.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // Held weakly so the queue alone does not keep the state alive; each connection thread takes a
  // strong reference instead.
  explicit ConnectionThreads(std::weak_ptr<SimState> state) : state_(std::move(state)) {}
  void enqueue(std::function<void()> fn) override {
    std::shared_ptr<SimState> st = state_.lock();
    // Once the state is gone the task is dropped unrun.
    if (!st) return;
    {
      std::lock_guard<std::mutex> lock(st->stop_mu);
      // Counted before the thread starts, so shutdown cannot miss it.
      ++st->active;
    }
    std::thread([st, fn = std::move(fn)]() mutable {
      fn();
      // The task is destroyed before active drops, so what it captured is released before shutdown
      // sees zero.
      fn = nullptr;
      std::lock_guard<std::mutex> lock(st->stop_mu);
      --st->active;
      st->stop_cv.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::shared_ptr<SimState> st = state_.lock();
    if (!st) return;
    std::unique_lock<std::mutex> lock(st->stop_mu);
    // Waits at most kShutdownWait; threads still running keep st alive on their own.
    st->stop_cv.wait_for(lock, kShutdownWait, [&] { return st->active == 0; });
  }

 private:
  std::weak_ptr<SimState> state_;
};

}  // namespace

void SimState::Serve(const httplib::Request& req, httplib::Response& res) {
  // Scripts answer a Range request themselves (status, Content-Range and
  // body exactly as given); httplib would otherwise cut the body again.
  const_cast<httplib::Request&>(req).ranges.clear();
  RecordedRequest rec;
  rec.method = req.method;
  std::string host = req.get_header_value("Host");
  // Strips the port: "[::1]:8443" gives "::1" (substr from 1, length 4-1=3), and "svc.test:443"
  // gives "svc.test".
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  rec.host = base::LowerASCII(host);
  // target keeps the raw query; path and query split at the first '?', and a target with no '?'
  // leaves query empty.
  std::string target = req.target.empty() ? req.path : req.target;
  size_t q = target.find('?');
  rec.path = target.substr(0, q);
  rec.query = q == std::string::npos ? std::string() : target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they never came over the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;

  ServiceSim::Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before routing, so unmatched requests appear in Requests() too.
    requests.push_back(rec);
    // httplib answers HEAD through the Get handler, so HEAD also matches GET routes here.
    std::string method = req.method == "HEAD" ? std::string("GET") : req.method;
    // Newest route first, so a later On overrides an earlier one for the same request. The handler
    // is copied out and runs after mu is released, so it may call back into the sim.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((it->method == "*" || it->method == req.method || it->method == method) &&
          std::regex_match(rec.path, it->path)) {
        handler = it->handler;
        break;
      }
    }
  }
  SimResponse r;
  if (handler) {
    r = handler(rec);
  } else {
    // With no matching route the client gets a plain-text 404.
    r.status = 404;
    r.body = "404 page not found\n";
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  }
  // The observer is copied under mu and called outside it, after the handler and before any delay.
  if (auto obs = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return observer;
      }()) {
    obs(rec, r.status);
  }
  // A delay is waited out unless the sim stops first; then the client gets 503 at once, so
  // shutdown need not wait the delay out.
  if (r.delay.count() > 0 && WaitStop(r.delay)) {
    res.status = 503;
    return;
  }
  res.status = r.status;
  if ((r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304) {
    // These answers end at their headers; httplib would send a body anyway.
    r.body.clear();
    r.stream = nullptr;
  }
  // Content-Type defaults to application/octet-stream when the script gives none.
  std::string content_type = "application/octet-stream";
  for (const auto& [k, v] : r.headers) {
    if (base::LowerASCII(k) == "content-type") {
      content_type = v;
      if (r.stream) continue;  // the provider sets it
    }
    res.set_header(k, v);
  }
  if (!r.stream) {
    res.body = r.body;
    return;
  }
  auto stream = r.stream;
  SimState* self = this;
  // Builds the StreamWrite a script's stream calls; it returns false, ending the stream, once the
  // sim stops or the client stops reading. The raw self pointer stays valid because the connection
  // thread holds the state.
  auto writer_for = [self](httplib::DataSink& sink) {
    return [self, &sink](const char* data, size_t len) -> bool {
      if (self->Stopping()) return false;
      if (!sink.is_writable()) return false;
      return sink.write(data, len);
    };
  };
  // A non-negative length gives a sized provider that runs the stream once; a negative length
  // gives chunked transfer, finished by sink.done() only when the stream returns true.
  if (r.content_length >= 0) {
    auto ran = std::make_shared<bool>(false);
    res.set_content_provider(static_cast<size_t>(r.content_length), content_type,
                             [stream, writer_for, ran](size_t, size_t, httplib::DataSink& sink) {
                               if (*ran) return false;  // the function wrote less than it promised
                               *ran = true;
                               StreamWrite w = writer_for(sink);
                               return stream(w);
                             });
  } else {
    res.set_chunked_content_provider(content_type, [stream, writer_for](size_t, httplib::DataSink& sink) {
      StreamWrite w = writer_for(sink);
      if (!stream(w)) return false;
      sink.done();
      return true;
    });
  }
}

std::string RecordedRequest::Header(const std::string& name) const {
  // Case-insensitive; returns the first match, or an empty string when absent, so an absent header
  // and an empty one look alike.
  std::string want = base::LowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (base::LowerASCII(k) == want) return v;
  }
  return "";
}

SimResponse SimResponse::Json(int status, const std::string& json_text) {
  SimResponse r;
  r.status = status;
  r.body = json_text;
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

SimResponse SimResponse::Status(int status) {
  // No body and no headers, only the status.
  SimResponse r;
  r.status = status;
  return r;
}

namespace {
std::atomic<std::chrono::seconds::rep>& KeepAliveSeconds() {
  // Starts at kClientWaitSeconds; atomic so it may change while sims run.
  static std::atomic<std::chrono::seconds::rep> seconds{kClientWaitSeconds};
  return seconds;
}
std::chrono::seconds SimKeepAlive() { return std::chrono::seconds(KeepAliveSeconds().load()); }
}  // namespace

// Each sim reads this once in its constructor, so it affects only sims built afterwards.
void SetSimKeepAlive(std::chrono::seconds idle) { KeepAliveSeconds() = idle.count(); }

struct ServiceSim::Impl {
  std::shared_ptr<SimState> state;
  std::thread listener;
  std::thread plain_listener;
  int port = 0;
  int plain_port = 0;
  // dir holds ca.pem and is removed by the destructor.
  std::string dir;
  std::string ca_file;
  std::string ca_pem;
  // hosts[0] is ServiceHost() and the server certificate's CN; the rest are lower-cased and
  // unique.
  std::vector<std::string> hosts;
  Pkey signing_key;
  ServiceSim::Identity identity;
};

ServiceSim::ServiceSim(std::vector<std::string> extra_hosts) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.hosts.push_back(ServiceHost());
  for (auto& h : extra_hosts) {
    std::string lh = base::LowerASCII(h);
    if (std::find(im.hosts.begin(), im.hosts.end(), lh) == im.hosts.end()) im.hosts.push_back(lh);
  }

  // A fresh CA and server certificate for this sim alone.
  Pkey ca_key = NewEcKey();
  Cert ca = NewCert("Olvenray Test CA", ca_key.get(), nullptr, nullptr);
  // CA:TRUE and keyCertSign let clients accept this certificate as the issuer of the server
  // certificate.
  AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  SignCert(ca.get(), ca_key.get());

  Pkey srv_key = NewEcKey();
  Cert srv = NewCert(im.hosts[0], srv_key.get(), ca.get(), ca_key.get());
  std::string san;
  std::vector<std::string> names = im.hosts;
  names.push_back("localhost");
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIp(n) ? "IP:" : "DNS:") + n;
  }
  san += ",IP:127.0.0.1";
  AddExt(srv.get(), ca.get(), NID_subject_alt_name, san);
  AddExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExt(srv.get(), ca.get(), NID_subject_key_identifier, "hash");
  // keyid:always reads the CA's subject key identifier, added above.
  AddExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  SignCert(srv.get(), ca_key.get());

  const char* tmp = std::getenv("TMPDIR");
  // This folder goes under TMPDIR or /tmp, not under ScratchRoot.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/olvenray-sim-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) Fail("could not create a temporary folder");
  im.dir = buf.data();
  im.ca_pem = PemOf(ca.get());
  im.ca_file = im.dir + "/ca.pem";
  {
    // ca.pem lets child processes trust this sim through ChildEnv; the stream is flushed and
    // closed at the end of the block.
    std::ofstream out(im.ca_file, std::ios::binary);
    out << im.ca_pem;
    if (!out) Fail("could not write " + im.ca_file);
  }

  // Identity hands tests the server certificate and private key as PEM.
  im.identity.cert_pem = PemOf(srv.get());
  {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    im.identity.key_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  // A separate Ed25519 key backs Sign and PublicKeyBase64; it plays no part in TLS.
  im.signing_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!im.signing_key) Fail("could not generate the signing key");

  im.state = std::make_shared<SimState>();
  im.state->server = std::make_unique<httplib::SSLServer>(srv.get(), srv_key.get());
  httplib::SSLServer& server = *im.state->server;
  if (!server.is_valid()) Fail("could not set up TLS");
  std::weak_ptr<SimState> weak = im.state;
  SimState* st = im.state.get();
  // serve captures the raw state pointer; it stays valid while any handler runs because connection
  // threads hold the state.
  auto serve = [st](const httplib::Request& req, httplib::Response& res) { st->Serve(req, res); };

  im.state->plain = std::make_unique<httplib::Server>();
  httplib::Server& plain = *im.state->plain;
  // Both servers get the same settings and catch-all handlers, so routing happens in Serve, not in
  // httplib.
  for (httplib::Server* srv : {static_cast<httplib::Server*>(&server), &plain}) {
    srv->new_task_queue = [weak] { return new ConnectionThreads(weak); };
    srv->set_tcp_nodelay(true);  // no Nagle pause between head and body
    // Read once here, so SetSimKeepAlive must come before the sim is built.
    srv->set_keep_alive_timeout(SimKeepAlive().count());
    srv->set_keep_alive_max_count(1000);
    srv->set_read_timeout(kClientWaitSeconds);
    srv->set_write_timeout(kClientWaitSeconds);
    srv->Get(".*", serve);
    srv->Post(".*", serve);
    srv->Put(".*", serve);
    srv->Patch(".*", serve);
    srv->Delete(".*", serve);
    srv->Options(".*", serve);
  }

  // Each binds to a free loopback port before listening, so port() and plain_port() are known when
  // the constructor returns.
  im.port = server.bind_to_any_port("127.0.0.1");
  if (im.port <= 0) Fail("could not listen on 127.0.0.1");
  im.plain_port = plain.bind_to_any_port("127.0.0.1");
  if (im.plain_port <= 0) Fail("could not listen on 127.0.0.1 for plain HTTP");
  std::shared_ptr<SimState> keep = im.state;
  im.listener = std::thread([keep] { keep->server->listen_after_bind(); });
  im.plain_listener = std::thread([keep] { keep->plain->listen_after_bind(); });
  // stop() only works once the servers run; wait for that (bounded).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // If 10 seconds pass without both running, construction goes on anyway.
  while ((!server.is_running() || !plain.is_running()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<std::string> connect_to;
  for (const auto& h : im.hosts) connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(im.port));
  Live& l = TheLive();
  std::lock_guard<std::mutex> lock(l.mu);
  l.sims.push_back({this, {im.ca_pem, connect_to}});
  ApplyHooks();
}

// Unregisters from the hooks first, then sets stopping to wake delayed handlers and end streams,
// stops both listeners, shuts accepted sockets so idle keep-alive threads end, joins the listener
// threads and removes the folder.
ServiceSim::~ServiceSim() {
  {
    Live& l = TheLive();
    std::lock_guard<std::mutex> lock(l.mu);
    l.sims.erase(std::remove_if(l.sims.begin(), l.sims.end(), [this](const auto& e) { return e.first == this; }),
                 l.sims.end());
    ApplyHooks();
  }
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.state->stop_mu);
    im.state->stopping = true;
  }
  im.state->stop_cv.notify_all();
  im.state->server->stop();
  im.state->plain->stop();
  ShutConnections(im.port);
  ShutConnections(im.plain_port);
  if (im.listener.joinable()) im.listener.join();
  if (im.plain_listener.joinable()) im.plain_listener.join();
  std::error_code ec;
  std::filesystem::remove_all(im.dir, ec);
}

int ServiceSim::port() const { return impl_->port; }
const std::string& ServiceSim::ca_file() const { return impl_->ca_file; }
const ServiceSim::Identity& ServiceSim::ServerIdentity() const { return impl_->identity; }
// The service URLs reach this sim only through the connect-to hooks or ChildEnv.
std::string ServiceSim::ServiceBaseURL() const { return base::ServiceBaseURL(); }
std::string ServiceSim::DeviceAgentURL() const { return ServiceBaseURL() + "/device-agent/v1"; }
// Reaches the TLS port directly; the certificate's SAN includes 127.0.0.1.
std::string ServiceSim::LoopbackURL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
int ServiceSim::plain_port() const { return impl_->plain_port; }
std::string ServiceSim::PlainDeviceAgentURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->plain_port) + "/device-agent/v1";
}

// The regex is compiled here, so a bad pattern throws at registration rather than on a request.
void ServiceSim::On(const std::string& method, const std::string& path_regex, Handler handler) {
  Route r{method, std::regex(path_regex, std::regex::ECMAScript), std::move(handler)};
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->routes.push_back(std::move(r));
}

// Clears routes and recorded requests but keeps the observer; routes added by DeviceRequests and
// the like go too.
void ServiceSim::Reset() {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->routes.clear();
  impl_->state->requests.clear();
}

void ServiceSim::SetRequestObserver(std::function<void(const RecordedRequest&, int status)> observer) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->observer = std::move(observer);
}

std::vector<RecordedRequest> ServiceSim::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  return impl_->state->requests;
}

// Filters a snapshot; the pattern must match the whole path, query excluded.
std::vector<RecordedRequest> ServiceSim::RequestsTo(const std::string& path_regex) const {
  std::regex re(path_regex, std::regex::ECMAScript);
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (std::regex_match(r.path, re)) out.push_back(r);
  }
  return out;
}

// The comma-joined form of this sim's own mappings for a child process; unlike the hooks it covers
// no other sim.
std::string ServiceSim::ConnectTo() const {
  std::string out;
  for (const auto& h : impl_->hosts) {
    if (!out.empty()) out += ",";
    out += h + ":443:127.0.0.1:" + std::to_string(impl_->port);
  }
  return out;
}

std::map<std::string, std::string> ServiceSim::ChildEnv() const {
  return {{"OLVENRAY_TEST_CA_FILE", impl_->ca_file}, {"OLVENRAY_TEST_CONNECT_TO", ConnectTo()}};
}

std::string ServiceSim::PublicKeyBase64() const {
  // Ed25519 public keys are 32 raw bytes.
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(impl_->signing_key.get(), raw, &len) != 1) Fail("could not read the public key");
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string ServiceSim::Sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 signs the message itself, so no digest is given; a signature is 64 bytes.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->signing_key.get()) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) Fail("could not sign");
  sig.resize(len);
  return sig;
}

std::string ServiceSim::SignBase64(const std::string& message) const { return base::Base64Encode(Sign(message)); }

std::string ServiceHost() { return base::ServiceHost(); }

struct DeviceRequests::State {
  std::mutex mu;
  std::deque<ServiceSim::Handler> queue;
  // Until set, completions get 204 and control calls report not cancelled.
  ServiceSim::Handler completion = [](const RecordedRequest&) { return SimResponse::Status(204); };
  ServiceSim::Handler control = [](const RecordedRequest&) { return SimResponse::Json(200, R"({"cancel":false})"); };
};

// Writes the envelope as JSON, e.g. id "r1", policy "p", path "/x" give
// {"id":"r1","payload":{"budget_policy":"p","path":"/x"}}; e.payload is inserted unquoted as a
// nested "payload" and must itself be JSON.
std::string DeviceRequests::EnvelopeJSON(const Envelope& e) {
  auto text = [](const std::string& s) {
    std::string out;
    base::json::AppendString(out, s);
    return out;
  };
  std::string out = "{\"id\":" + text(e.id);
  if (!e.generation.empty()) out += ",\"generation\":" + text(e.generation);
  if (!e.deadline.empty()) out += ",\"deadline\":" + text(e.deadline);
  out += ",\"payload\":{\"budget_policy\":" + text(e.policy) + ",\"path\":" + text(e.path);
  if (!e.payload.empty()) out += ",\"payload\":" + e.payload;
  return out + "}}";
}

// Registers three routes for this device, each holding the state weakly; once this object is gone,
// polls and completions answer 204 and control calls 404, while the routes stay in the sim.
DeviceRequests::DeviceRequests(ServiceSim& sim, std::string device_id)
    : sim_(sim), device_id_(std::move(device_id)), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  sim_.On("GET", DevicePathRegex(device_id_, "/requests/next"), [weak](const RecordedRequest& req) {
    auto st = weak.lock();
    if (!st) return SimResponse::Status(204);
    ServiceSim::Handler next;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // An empty queue answers 204; each queued handler answers one poll, in order.
      if (st->queue.empty()) return SimResponse::Status(204);
      next = std::move(st->queue.front());
      st->queue.pop_front();
    }
    // Runs outside the lock so the handler may queue further answers.
    return next(req);
  });
  sim_.On("POST", DevicePathRegex(device_id_, "/requests/[^/]+/response"), [weak](const RecordedRequest& req) {
    auto st = weak.lock();
    if (!st) return SimResponse::Status(204);
    ServiceSim::Handler h;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      h = st->completion;
    }
    return h(req);
  });
  sim_.On("GET", DevicePathRegex(device_id_, "/requests/[^/]+/control"), [weak](const RecordedRequest& req) {
    auto st = weak.lock();
    if (!st) return SimResponse::Status(404);
    ServiceSim::Handler h;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      h = st->control;
    }
    return h(req);
  });
}

void DeviceRequests::Queue(const Envelope& envelope) { QueueAnswer(SimResponse::Json(200, EnvelopeJSON(envelope))); }

void DeviceRequests::QueueAnswer(SimResponse answer) {
  // Each queued copy answers one poll.
  QueueAnswer([answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void DeviceRequests::QueueAnswer(ServiceSim::Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queue.push_back(std::move(handler));
}

void DeviceRequests::SetCompletionAnswer(ServiceSim::Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->completion = std::move(handler);
}

void DeviceRequests::SetCompletionAnswer(SimResponse answer) {
  SetCompletionAnswer([answer](const RecordedRequest&) { return answer; });
}

void DeviceRequests::SetControlAnswer(ServiceSim::Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->control = std::move(handler);
}

void DeviceRequests::SetControlAnswer(SimResponse answer) {
  SetControlAnswer([answer](const RecordedRequest&) { return answer; });
}

std::vector<RecordedRequest> DeviceRequests::Polls() const {
  // Filters the sim's recorded requests with the route's own pattern, so polls from before this
  // object existed count too.
  return sim_.RequestsTo(DevicePathRegex(device_id_, "/requests/next"));
}

std::vector<RecordedRequest> DeviceRequests::Completions() const {
  return sim_.RequestsTo(DevicePathRegex(device_id_, "/requests/[^/]+/response"));
}

std::vector<RecordedRequest> DeviceRequests::ControlCalls() const {
  return sim_.RequestsTo(DevicePathRegex(device_id_, "/requests/[^/]+/control"));
}

void ScriptedAnswers::Queue(SimResponse answer) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(answer));
}

void ScriptedAnswers::SetStanding(SimResponse answer) {
  SetStanding([answer](const RecordedRequest&) { return answer; });
}

void ScriptedAnswers::SetStanding(ServiceSim::Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_ = std::move(handler);
}

// Queued answers go first, one per request in order; after that the standing handler answers each
// request, called outside the lock.
SimResponse ScriptedAnswers::Next(const RecordedRequest& request) {
  ServiceSim::Handler standing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty()) {
      SimResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    standing = standing_;
  }
  return standing(request);
}

namespace {

// Serves method + path from the answers while they live (404 after).
void Serve(ServiceSim& sim, const std::string& method, const std::string& path_regex,
           const std::shared_ptr<ScriptedAnswers>& answers) {
  std::weak_ptr<ScriptedAnswers> weak = answers;
  sim.On(method, path_regex, [weak](const RecordedRequest& req) {
    auto a = weak.lock();
    return a ? a->Next(req) : SimResponse::Status(404);
  });
}

// Escapes regex specials so a prefix matches literally, e.g. "/relay.v1" becomes "/relay\.v1";
// "$&" puts each match back after a backslash.
std::string RegexQuote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

const char* kCloudVMBase = "/cloud-vm-agent/v1";

}  // namespace

// Until tests queue otherwise, registration answers 200 and polls and completions 204.
RelayControlPlane::RelayControlPlane(ServiceSim& sim, std::string prefix)
    : sim_(sim),
      prefix_(std::move(prefix)),
      register_(std::make_shared<ScriptedAnswers>(SimResponse::Status(200))),
      poll_(std::make_shared<ScriptedAnswers>(SimResponse::Status(204))),
      completion_(std::make_shared<ScriptedAnswers>(SimResponse::Status(204))) {
  const std::string base = RegexQuote(prefix_);
  Serve(sim_, "POST", base + "/register", register_);
  Serve(sim_, "GET", base + "/poll", poll_);
  Serve(sim_, "POST", base + "/requests/[^/]+/response", completion_);
}

std::string RelayControlPlane::URL() const { return sim_.ServiceBaseURL() + prefix_; }

void RelayControlPlane::Queue(const DeviceRequests::Envelope& envelope) {
  poll_->Queue(SimResponse::Json(200, DeviceRequests::EnvelopeJSON(envelope)));
}

std::vector<RecordedRequest> RelayControlPlane::Registrations() const {
  return sim_.RequestsTo(RegexQuote(prefix_) + "/register");
}
std::vector<RecordedRequest> RelayControlPlane::Polls() const { return sim_.RequestsTo(RegexQuote(prefix_) + "/poll"); }
std::vector<RecordedRequest> RelayControlPlane::Completions() const {
  return sim_.RequestsTo(RegexQuote(prefix_) + "/requests/.*");
}

// Until tests queue otherwise, claims and configuration answer 404, capability and ready reports
// 202, and enrollment, polls and completions 204.
CloudVMAgentAPI::CloudVMAgentAPI(ServiceSim& sim)
    : sim_(sim),
      claim_(std::make_shared<ScriptedAnswers>(SimResponse::Status(404))),
      enroll_(std::make_shared<ScriptedAnswers>(SimResponse::Status(204))),
      capability_(std::make_shared<ScriptedAnswers>(SimResponse::Status(202))),
      configuration_(std::make_shared<ScriptedAnswers>(SimResponse::Status(404))),
      ready_(std::make_shared<ScriptedAnswers>(SimResponse::Status(202))),
      poll_(std::make_shared<ScriptedAnswers>(SimResponse::Status(204))),
      completion_(std::make_shared<ScriptedAnswers>(SimResponse::Status(204))) {
  const std::string base = kCloudVMBase;
  Serve(sim_, "POST", base + "/claims/complete", claim_);
  Serve(sim_, "POST", base + "/claims/enroll", enroll_);
  Serve(sim_, "POST", base + "/agents/[^/]+/capability-reports", capability_);
  Serve(sim_, "GET", base + "/agents/[^/]+/configuration", configuration_);
  Serve(sim_, "POST", base + "/agents/[^/]+/ready", ready_);
  Serve(sim_, "GET", base + "/agents/[^/]+/requests/next", poll_);
  Serve(sim_, "POST", base + "/agents/[^/]+/requests/[^/]+/response", completion_);
}

std::string CloudVMAgentAPI::URL() const { return sim_.ServiceBaseURL() + kCloudVMBase; }

// Builds {"agent_id":…,"agent_token":…} with the JSON writer, so both strings are escaped.
std::string CloudVMAgentAPI::AuthorityJSON(const std::string& agent_id, const std::string& agent_token) {
  base::json::Value v = base::json::Value::object();
  v["agent_id"] = agent_id;
  v["agent_token"] = agent_token;
  return base::json::Write(v).value();
}

void CloudVMAgentAPI::Queue(const DeviceRequests::Envelope& envelope) {
  // Each queued envelope answers one poll before the standing 204.
  poll_->Queue(SimResponse::Json(200, DeviceRequests::EnvelopeJSON(envelope)));
}

std::vector<RecordedRequest> CloudVMAgentAPI::Claims() const {
  return sim_.RequestsTo(std::string(kCloudVMBase) + "/claims/complete");
}
std::vector<RecordedRequest> CloudVMAgentAPI::Enrollments() const {
  return sim_.RequestsTo(std::string(kCloudVMBase) + "/claims/enroll");
}
std::vector<RecordedRequest> CloudVMAgentAPI::CapabilityReports() const {
  return sim_.RequestsTo(std::string(kCloudVMBase) + "/agents/[^/]+/capability-reports");
}
std::vector<RecordedRequest> CloudVMAgentAPI::ConfigurationFetches() const {
  return sim_.RequestsTo(std::string(kCloudVMBase) + "/agents/[^/]+/configuration");
}
std::vector<RecordedRequest> CloudVMAgentAPI::ReadyReports() const {
  return sim_.RequestsTo(std::string(kCloudVMBase) + "/agents/[^/]+/ready");
}
std::vector<RecordedRequest> CloudVMAgentAPI::Polls() const {
  return sim_.RequestsTo(std::string(kCloudVMBase) + "/agents/[^/]+/requests/next");
}
std::vector<RecordedRequest> CloudVMAgentAPI::Completions() const {
  return sim_.RequestsTo(std::string(kCloudVMBase) + "/agents/[^/]+/requests/.*/response");
}

}  // namespace testing_support
