#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "github/client.hpp"
#include "github/internal/trust_store.hpp"

namespace gw::github {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ---- libcurl -----------------------------------------------------------------

void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One TLS session cache and DNS cache for every call of the process that trusts
// the same CA file, so that a new connection resumes a TLS session instead of a
// full handshake; a session verified against one CA file is never resumed for
// another. Connections are not shared: each thread keeps its own (see CurlWorker).
class CurlShare {
 public:
  CurlShare() : h_(curl_share_init()) {
    if (!h_) return;
    curl_share_setopt(h_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(h_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(h_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(h_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Never cleaned up: handles of other threads may still use it at exit.
  CURLSH* Get() const { return h_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlShare*>(self)->Mutex(data).unlock(); }
  std::mutex& Mutex(curl_lock_data data) { return mu_[size_t(data) < std::size(mu_) ? size_t(data) : 0]; }

  CURLSH* h_;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

CURLSH* SharedCurl(const std::string& ca_file) {
  static std::mutex mu;
  static auto* shares = new std::map<std::string, CurlShare, std::less<>>();
  std::lock_guard lock(mu);
  return shares->try_emplace(ca_file).first->second.Get();
}

// Each connection verifies against the process's parsed store of the
// exchange's CA file (`userp`), where curl would parse the file for each
// handle's cache.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* userp) {
  X509_STORE* store = internal::SharedTrustStore(*static_cast<const std::string*>(userp));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes our reference
  return CURLE_OK;
}

// Bounds of a thread's connection cache: at most this many idle connections
// are kept (the oldest closed first), and one idle longer is closed instead of
// reused. Servers close idle keep-alive connections after limits of their own,
// some as short as 2 s; curl counts whole seconds (idle under 2 s is reused
// here), so a connection is rarely taken just as the server closes it. When
// one is, a request that is safe to repeat goes again on a new connection.
constexpr long kMaxIdleSeconds = 1;

// A thread makes one call at a time, nearly always to one host (GitHub's API).
// The cache holds a few, for a test server or a redirect beside it.
constexpr long kMaxCachedConnections = 4;

struct CurlHeaders {
  curl_slist* list = nullptr;
  void Add(const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n) list = n;
  }
  void Clear() {
    if (list) curl_slist_free_all(list);
    list = nullptr;
  }
  ~CurlHeaders() { Clear(); }
};

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  size_t max_bytes = 0;
  size_t max_error_bytes = 0;
  bool truncated = false;
  uint64_t moved = 0;  // body and header bytes received
  bool once = false;   // not safe to repeat: must never go out twice
  int requests = 0;    // times curl was about to send the request
  AnswerHeaders headers;
};

// Called before the request is sent on a connection. curl sends a request again
// by itself when a reused connection dies before any answer, even one that was
// written whole: GitHub may have applied it. A request that is not safe to
// repeat is let out once.
int OnPreRequest(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  ++t->requests;
  return t->once && t->requests > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

Error TransportFailure(std::string message, core::GitHubTransport how, int status = 0, Error cause = Error()) {
  return Error(std::make_shared<TransportError>(std::move(message), how, status, std::move(cause)));
}

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  t->moved += n;
  size_t max_bytes = t->max_bytes;
  if (t->max_error_bytes != 0) {
    // The status line has arrived before any body byte.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) max_bytes = t->max_error_bytes;
  }
  if (max_bytes != 0 && t->body.size() + n > max_bytes) {
    if (t->body.size() < max_bytes) t->body.append(ptr, max_bytes - t->body.size());
    t->truncated = true;
    return CURL_WRITEFUNC_ERROR;  // stop reading; reported as a cut body
  }
  t->body.append(ptr, n);
  return n;
}

// A produced request body: where curl has read up to. curl seeks back to 0
// when it sends the request again on another connection.
struct Upload {
  const BodyProducer* producer = nullptr;
  uint64_t offset = 0;
};

size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* u = static_cast<Upload*>(userdata);
  if (!u->producer) return CURL_READFUNC_ABORT;  // no produced body in this exchange
  const size_t want = size_t(std::min<uint64_t>(size * nitems, u->producer->size - u->offset));
  if (want == 0) return 0;
  const size_t n = u->producer->read(u->offset, std::span<char>(buf, want));
  if (n == 0 || n > want) return CURL_READFUNC_ABORT;  // a short producer would stall the request
  u->offset += n;
  return n;
}

int OnSeek(void* userdata, curl_off_t offset, int origin) {
  auto* u = static_cast<Upload*>(userdata);
  if (!u->producer) return CURL_SEEKFUNC_CANTSEEK;
  if (origin != SEEK_SET || offset < 0 || uint64_t(offset) > u->producer->size) return CURL_SEEKFUNC_CANTSEEK;
  u->offset = uint64_t(offset);
  return CURL_SEEKFUNC_OK;
}

// Below curl's limit for sending a body in the request's own buffer.
constexpr uint64_t kMadeBodyMax = 60 << 10;

// The whole body of a producer, or false when it gives short (the streamed
// path then reports it as it would).
bool MakeBody(const BodyProducer& producer, std::string* out) {
  out->resize(size_t(producer.size));
  size_t got = 0;
  while (got < out->size()) {
    const size_t want = out->size() - got;
    const size_t n = producer.read(got, std::span<char>(out->data() + got, want));
    if (n == 0 || n > want) return false;
    got += n;
  }
  return true;
}

// curl hands each header line whole, the status line of every answer first (an
// interim one before the last): only the last answer's fields are kept.
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  t->moved += n;
  std::string_view line(ptr, n);
  if (line.starts_with("HTTP/")) {
    t->headers = AnswerHeaders{};
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  std::string* field = nullptr;
  auto is = [name](std::string_view want) {
    return name.size() == want.size() && std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (is("retry-after")) {
    field = &t->headers.retry_after;
  } else if (is("x-ratelimit-remaining")) {
    field = &t->headers.rate_limit_remaining;
  } else if (is("x-ratelimit-reset")) {
    field = &t->headers.rate_limit_reset;
  } else if (is("location")) {
    field = &t->headers.location;
  }
  if (field != nullptr) *field = std::string(gocompat::TrimSpace(line.substr(colon + 1)));
  return n;
}

bool IsLoopbackHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view hostport = rest.substr(0, end);
  std::string_view host = hostport;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// A transfer handle, the multi handle it runs in and all that curl points into
// while a transfer runs (its state, the error buffer, the body being sent, the
// header list), one per thread and set up once: the options every exchange
// shares are set when it is made, the few that depend on the target (CA file,
// loopback, connect time-out) when they change, and an exchange sets only its
// URL, method, headers and body. No handle parses a CA file: every connection
// takes the process's parsed store (internal::SharedTrustStore). The easy
// handle keeps its download and upload buffers.
//
// The multi handle keeps the thread's connections too. The calls of a write run
// one after another on its thread, so they reuse one connection instead of each
// paying a TCP connect and a TLS handshake (through a proxy, a tunnel too). A
// cache shared by every thread did the same, but every call took its lock twice
// and curl checks a cached connection's socket with the lock held: with hundreds
// of concurrent writes, threads queued on it and a write cost half again as much
// CPU as with eight. A thread's connections close when it exits or lets its
// handles go (ReleaseThreadClient).
struct CurlWorker {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Upload upload;
  std::string made_body;
  CurlHeaders headers;
  bool busy = false;
  // What the handle is set for now.
  std::optional<std::string> ca_file;
  std::string trust_file;  // the CA file its connections verify against (OnSSLContext)
  std::optional<bool> loopback;
  long connect_timeout_ms = -1;
  bool fresh_connection = false;

  CurlWorker() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (!multi || !easy) return;
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    CURL* h = easy;
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl loads no CA file or directory: the CA bundle file alone is trusted
    // (Debian's holds every certificate of its CA directory), from the shared store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust_file);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPreRequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
    // A redirect is answered as it came: the caller judges where it leads.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    transfer.easy = h;
  }
  ~CurlWorker() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;

  // Closes the kept connections: they live in the multi handle.
  void DropConnections() {
    if (multi) curl_multi_cleanup(multi);
    multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  }

  // Nothing of the last exchange (its headers, body, data pointers, a
  // fresh-connection demand) reaches the next.
  void Begin() {
    transfer.body.clear();
    transfer.truncated = false;
    transfer.moved = 0;
    transfer.once = false;
    transfer.requests = 0;
    transfer.headers = AnswerHeaders{};
    errbuf[0] = 0;
    upload = Upload();
    made_body.clear();
    headers.Clear();
  }
  void End() {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    headers.Clear();
    if (made_body.capacity() > kMadeBodyMax) std::string().swap(made_body);
  }
};

std::unique_ptr<CurlWorker>& ThreadWorker() {
  thread_local std::unique_ptr<CurlWorker> mine;
  return mine;
}

// The thread's handles for one exchange. A call made while the thread's own are
// in use (none is today) gets handles of its own for the time of the call.
class LeasedWorker {
 public:
  LeasedWorker() {
    std::unique_ptr<CurlWorker>& mine = ThreadWorker();
    // Made again after a failed start, so the thread's next call tries anew.
    if (!mine || (!mine->busy && (!mine->easy || !mine->multi))) mine = std::make_unique<CurlWorker>();
    if (mine->busy) {
      spare_ = std::make_unique<CurlWorker>();
      w_ = spare_.get();
    } else {
      w_ = mine.get();
    }
    w_->busy = true;
    w_->Begin();
  }
  ~LeasedWorker() {
    if (w_->easy) w_->End();
    w_->busy = false;
  }
  LeasedWorker(const LeasedWorker&) = delete;
  LeasedWorker& operator=(const LeasedWorker&) = delete;
  CurlWorker& operator*() const { return *w_; }
  CurlWorker* operator->() const { return w_; }

 private:
  CurlWorker* w_ = nullptr;
  std::unique_ptr<CurlWorker> spare_;
};

// One exchange on the thread's handles.
struct Exchange {
  LeasedWorker w;
  bool repeatable = false;  // a GET, or a request marked safe to send again

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* Easy() const { return w->easy; }
  CURLM* Multi() const { return w->multi; }
  Transfer& transfer() const { return w->transfer; }

  // Whether any of the request may have left: bytes of its head or body written,
  // or a send curl was about to make (a write on a reused connection).
  bool Written() const {
    long request_size = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(Easy(), CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(Easy(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return request_size > 0 || uploaded > 0 || w->transfer.requests > 1;
  }
  int AnswerStatus() const {
    long status = 0;
    curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &status);
    return int(status);
  }
  // How a call that ended early got: cut before anything left, or after.
  core::GitHubTransport Ended(core::GitHubTransport after_sending) const {
    return Written() ? after_sending : core::GitHubTransport::kNotSent;
  }
};

// The request set on the exchange's handle. A failure here sent nothing.
Status Prepare(Exchange& x, const HttpRequest& request, const CallLimits& limits, std::string_view label,
               bool fresh_connection) {
  if (!x.Easy() || !x.Multi()) {
    return Fail(
        TransportFailure(fmt::format("{}: cannot start an HTTP client", label), core::GitHubTransport::kNotSent));
  }
  CURL* h = x.Easy();
  CurlWorker& w = *x.w;
  Transfer& transfer = w.transfer;
  transfer.max_bytes = limits.max_response_bytes;
  transfer.max_error_bytes = limits.max_error_response_bytes;

  const bool loopback = IsLoopbackHost(request.url);
  if (!request.ca_file.empty() && !loopback) {
    return Fail(TransportFailure(fmt::format("{}: a CA file is for loopback test servers only", label),
                                 core::GitHubTransport::kNotSent));
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (fresh_connection != w.fresh_connection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh_connection ? 1L : 0L);
    w.fresh_connection = fresh_connection;
  }
  if (w.loopback != loopback) {
    const char* protocols = loopback ? "http,https" : "https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // A proxy from the environment cannot reach our own loopback (test servers only).
    curl_easy_setopt(h, CURLOPT_NOPROXY, loopback ? "127.0.0.1,localhost,::1" : nullptr);
    w.loopback = loopback;
  }
  if (w.ca_file != request.ca_file) {
    // curl would reuse a connection verified against another CA file: none is kept.
    if (w.ca_file) w.DropConnections();
    w.trust_file = request.ca_file.empty() ? internal::DefaultCAFile() : request.ca_file;
    if (CURLSH* share = SharedCurl(w.trust_file)) curl_easy_setopt(h, CURLOPT_SHARE, share);
    w.ca_file = request.ca_file;
  }
  if (!w.multi) {
    return Fail(
        TransportFailure(fmt::format("{}: cannot start an HTTP client", label), core::GitHubTransport::kNotSent));
  }
  if (const long ms = long(std::max<int64_t>(1, limits.connect_timeout.count())); ms != w.connect_timeout_ms) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    w.connect_timeout_ms = ms;
  }

  const bool is_get = request.method == "GET";
  x.repeatable = is_get || request.repeatable;
  transfer.once = !x.repeatable;
  // A small produced body is made whole first: curl then sends it in the same
  // write as the request head, where a read callback costs a second send (and
  // the server a second wake-up). Large ones stay streamed.
  const bool make_body = request.body_producer && request.body_producer->size <= kMadeBodyMax &&
                         MakeBody(*request.body_producer, &w.made_body);
  // The last exchange's method and body go first: a GET with neither (setting
  // the body fields makes a POST, so they come before the GET).
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  if (!is_get) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (make_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(w.made_body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, w.made_body.data());
    } else if (request.body_producer) {
      w.upload.producer = &*request.body_producer;
      curl_easy_setopt(h, CURLOPT_POST, 1L);  // read through OnRead
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(w.upload.producer->size));
    } else if (request.body || request.method == "POST" || request.method == "PATCH" || request.method == "PUT") {
      // The request outlives the transfer, so curl reads the body in place (a blob
      // body is several MiB: no copy).
      const char* data = request.body ? request.body->data() : "";
      size_t size = request.body ? request.body->size() : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
  }

  std::string line;
  for (const auto& [k, v] : request.headers) w.headers.Add(line.assign(k).append(": ").append(v));
  // curl's defaults would add a form Content-Type and a 100-continue round trip.
  if (!request.body && !request.body_producer) w.headers.Add("Content-Type:");
  w.headers.Add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, w.headers.list);
  return {};
}

// The transfer, until curl is done with it or it is cut short (cancelled, past
// the deadline, no byte moved for the stall limit, the multi handle failing):
// curl's result of the transfer, or the failure that cut it.
Result<CURLcode> Run(Exchange& x, const Context& ctx, const CallLimits& limits, std::string_view label,
                     SteadyClock::time_point call_deadline) {
  CURL* h = x.Easy();
  CURLM* multi = x.Multi();
  curl_multi_add_handle(multi, h);

  // A cancellation wakes the wait below; the deadline and the stall limit bound
  // it, and curl shortens it to its own timers. Nothing wakes it by turns, so a
  // call costs the same however long GitHub takes to answer.
  Context::CancelWatch woken = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  auto last_progress = SteadyClock::now();
  uint64_t last_moved = 0;
  curl_off_t last_up = 0;
  Error failure;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = TransportFailure(fmt::format("{}: {}", label, curl_multi_strerror(mc)),
                                 x.Ended(core::GitHubTransport::kAnswerLost), x.AnswerStatus());
      break;
    }
    if (running == 0) break;
    if (Error e = ctx.Err()) {
      failure = TransportFailure(Error::Wrap(label, e).Message(), x.Ended(core::GitHubTransport::kCancelled),
                                 x.AnswerStatus(), e);
      break;
    }
    auto now = SteadyClock::now();
    if (now >= call_deadline) {
      failure =
          TransportFailure(fmt::format("{}: no whole answer within {}", label, FormatDuration(limits.call_timeout)),
                           x.Ended(core::GitHubTransport::kAnswerLost), x.AnswerStatus());
      break;
    }
    curl_off_t up = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    if (x.transfer().moved != last_moved || up != last_up) {
      last_moved = x.transfer().moved;
      last_up = up;
      last_progress = now;
    } else if (now - last_progress >= limits.stall_timeout) {
      failure = TransportFailure(fmt::format("{}: no progress for {}", label, FormatDuration(limits.stall_timeout)),
                                 x.Ended(core::GitHubTransport::kStalled), x.AnswerStatus());
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(last_progress + limits.stall_timeout - now) +
                std::chrono::milliseconds(1);
    auto until = [&](SteadyClock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1);
    };
    wait = std::min(wait, until(call_deadline));
    if (auto dl = ctx.Deadline()) wait = std::min(wait, until(*dl));
    wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(INT32_MAX));
    int numfds = 0;
    curl_multi_poll(multi, nullptr, 0, int(wait.count()), &numfds);
  }
  woken = Context::CancelWatch();  // before the handles go back to the pool

  CURLcode code = CURLE_OK;
  if (!failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, h);
  if (failure) return Fail(failure);
  return code;
}

// What one exchange came to.
struct Attempt {
  Result<HttpResponse> answer;
  // It failed on a connection taken from the cache in a way that makes sending it
  // again on a new one harmless.
  bool retry = false;
};

// The answer of a transfer curl finished with `code`, or how it failed.
Attempt Verdict(Exchange& x, const Context& ctx, std::string_view label, CURLcode code) {
  HttpResponse resp;
  const long status = x.AnswerStatus();
  resp.status = int(status);
  resp.truncated = x.transfer().truncated;
  resp.body = std::move(x.transfer().body);
  resp.headers = std::move(x.transfer().headers);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && resp.truncated)) return {std::move(resp)};
  if (Error e = ctx.Err()) {
    return {Fail(
        TransportFailure(Error::Wrap(label, e).Message(), x.Ended(core::GitHubTransport::kCancelled), resp.status, e))};
  }
  // A server may close a kept-alive connection while it sits in the cache
  // (its idle time-out, a restart), and curl cannot always tell before
  // sending on it. With nothing of an answer back, the request goes again on
  // a new connection when it provably did not reach the server (nothing of it
  // was written), or when it is safe to repeat.
  long connects = 0;
  curl_easy_getinfo(x.Easy(), CURLINFO_NUM_CONNECTS, &connects);
  const bool dead_reused = connects == 0 && status == 0 && x.transfer().moved == 0;
  const bool sent = x.Written() || code == CURLE_ABORTED_BY_CALLBACK;
  const bool retry =
      dead_reused &&
      (!sent || (x.repeatable && (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)));
  std::string detail = x.w->errbuf[0] ? std::string(x.w->errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (code == CURLE_SSL_CACERT_BADFILE) {
    detail = fmt::format("cannot read the CA file {}", x.w->trust_file);  // OnSSLContext's refusal
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && x.transfer().requests > 1) {
    detail = "the connection closed before an answer arrived";  // curl's own detail names our refusal to resend
  }
  return {
      Fail(TransportFailure(fmt::format("{}: {}", label, detail),
                            sent ? core::GitHubTransport::kAnswerLost : core::GitHubTransport::kNotSent, resp.status)),
      retry};
}

// One exchange: set up, transfer, verdict.
Attempt SendOnce(const Context& ctx, const HttpRequest& request, const CallLimits& limits, std::string_view label,
                 bool fresh_connection, SteadyClock::time_point call_deadline) {
  Exchange x;
  if (auto st = Prepare(x, request, limits, label, fresh_connection); !st) return {Fail(st.error())};
  auto code = Run(x, ctx, limits, label, call_deadline);
  if (!code) return {Fail(code.error())};
  return Verdict(x, ctx, label, *code);
}

}  // namespace

// ---- raw HTTP ------------------------------------------------------------------

void ReleaseThreadClient() {
  std::unique_ptr<CurlWorker>& mine = ThreadWorker();
  if (mine && !mine->busy) mine.reset();
}

Result<HttpResponse> Send(const Context& ctx, const HttpRequest& request, const CallLimits& limits,
                          std::string_view label) {
  if (Error e = ctx.Err()) {
    return Fail(TransportFailure(Error::Wrap(label, e).Message(), core::GitHubTransport::kNotSent, 0, e));
  }
  EnsureCurlInit();
  const SteadyClock::time_point call_deadline =
      request.call_deadline.value_or(SteadyClock::now() + std::max(limits.call_timeout, std::chrono::milliseconds(1)));
  Attempt once = SendOnce(ctx, request, limits, label, false, call_deadline);
  Result<HttpResponse>& resp = once.answer;
  if (resp || !once.retry) return std::move(resp);
  Result<HttpResponse> again = SendOnce(ctx, request, limits, label, true, call_deadline).answer;
  // When the second try never left, the first may still have reached the
  // server: its failure says how far the request got.
  const auto* first = resp.error().As<TransportError>();
  const auto* second = again ? nullptr : again.error().As<TransportError>();
  if (second && second->How() == core::GitHubTransport::kNotSent && first &&
      first->How() != core::GitHubTransport::kNotSent) {
    return std::move(resp);
  }
  return again;
}

}  // namespace gw::github
