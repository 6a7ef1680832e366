#include "support/fake_github.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/gocompat.hpp"
#include "support/test_keys.hpp"

namespace gw::fakes {

using nlohmann::json;

std::string_view RouteName(Route route) {
  switch (route) {
    case Route::GetApp:
      return "GetApp";
    case Route::GetInstallation:
      return "GetInstallation";
    case Route::CreateInstallationToken:
      return "CreateInstallationToken";
    case Route::ManifestConversion:
      return "ManifestConversion";
    case Route::GetRef:
      return "GetRef";
    case Route::CreateRef:
      return "CreateRef";
    case Route::UpdateRef:
      return "UpdateRef";
    case Route::GetCommit:
      return "GetCommit";
    case Route::CreateCommit:
      return "CreateCommit";
    case Route::GetTree:
      return "GetTree";
    case Route::CreateTree:
      return "CreateTree";
    case Route::CreateBlob:
      return "CreateBlob";
    case Route::GetContents:
      return "GetContents";
    case Route::ListPulls:
      return "ListPulls";
    case Route::CreatePull:
      return "CreatePull";
    case Route::GetPull:
      return "GetPull";
    case Route::UpdatePull:
      return "UpdatePull";
    case Route::CreateCheckRun:
      return "CreateCheckRun";
    case Route::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

namespace {

using SysClock = std::chrono::system_clock;

// ---- text helpers ------------------------------------------------------------

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += char(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsHexSHA(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return HexVal(c) >= 0; });
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return gocompat::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string Base64URLDecode(std::string_view in, bool& ok) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  auto r = gocompat::DecodeBase64Strict(s);
  ok = r.has_value() && in.find('=') == std::string_view::npos;
  return ok ? *r : std::string();
}

// GitHub's transfer form of file contents: Base64 in lines of 60 with a line feed after each.
std::string WrappedBase64(std::string_view bytes) {
  std::string b = gocompat::EncodeBase64Std(bytes);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 60) {
    out += b.substr(i, 60);
    out += '\n';
  }
  return out;
}

// git check-ref-format, as far as branch names go.
bool ValidRefName(std::string_view ref) {
  if (ref.empty() || ref == "@" || ref.back() == '/' || ref.back() == '.' || ref.front() == '/') return false;
  if (ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos ||
      ref.find("//") != std::string_view::npos)
    return false;
  for (unsigned char c : ref) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  }
  for (const auto& comp : Split(ref, '/')) {
    if (comp.empty() || comp.front() == '.') return false;
    if (comp.size() >= 5 && comp.substr(comp.size() - 5) == ".lock") return false;
  }
  return true;
}

// ---- git model --------------------------------------------------------------------

struct TreeEnt {
  std::string name;
  std::string mode;  // as the API shows it: "100644", "100755", "040000", "160000", "120000"
  std::string type;  // "blob", "tree", "commit"
  std::string sha;
};

struct Object {
  std::string type;  // "blob", "tree", "commit"
  std::string blob;
  std::vector<TreeEnt> tree;
  CommitInfo commit;
};

struct PullState {
  PullInfo info;
  std::string head_owner;
};

struct Repo {
  std::string full_name;
  std::string owner;
  std::string name;
  int64_t installation_id = 0;
  std::map<std::string, Object> objects;
  std::map<std::string, std::string> refs;  // "refs/heads/x" -> sha
  std::vector<PullState> pulls;
  std::vector<CheckRunInfo> checks;
};

struct Token {
  std::string value;
  int64_t installation_id = 0;
  SysClock::time_point expires;
  bool revoked = false;
};

struct FaultEntry {
  Route route;
  size_t nth;
  Fault fault;
  bool used = false;
};

struct Answer {
  int status = 200;
  json body;
  std::string raw;  // sent instead of body when set
};

Answer Err(int status, std::string_view message) { return {status, json{{"message", std::string(message)}}, {}}; }
Answer NotFound() { return Err(404, "Not Found"); }
Answer ValidationFailed(json errors) {
  return {422, json{{"message", "Validation Failed"}, {"errors", std::move(errors)}}, {}};
}

// The packaged server listens with a backlog of 5, so a burst of concurrent
// connects would wait for SYN retransmits (a second each). Listening again on the
// same socket widens the queue on Linux.
void WidenListenBacklog(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port && addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      ::listen(fd, 512);
      return;
    }
  }
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

// ---- state ------------------------------------------------------------------------

struct FakeGitHub::State {
  Options opts;
  std::unique_ptr<EVP_PKEY, PKeyFree> public_key;

  mutable std::mutex mu;
  std::map<std::string, Repo> repos;  // lower-case full name
  std::deque<Token> tokens;
  std::map<std::string, json> manifests;
  std::vector<RecordedCall> calls;
  std::map<Route, size_t> counts;
  std::vector<FaultEntry> faults;
  size_t tree_limit = 0;
  int64_t next_installation = 1001;
  int64_t next_check = 1;
  int64_t commit_clock = 1700000000;
  std::mt19937_64 rng{std::random_device{}()};

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  SysClock::time_point Now() const { return opts.now ? opts.now() : SysClock::now(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // All below run with mu held.
  Repo& RepoRef(std::string_view full_name) {
    std::string key = Lower(full_name);
    auto it = repos.find(key);
    if (it != repos.end()) return it->second;
    auto slash = full_name.find('/');
    if (slash == std::string_view::npos) throw std::invalid_argument("repository must be owner/repo");
    Repo r;
    r.full_name = std::string(full_name);
    r.owner = std::string(full_name.substr(0, slash));
    r.name = std::string(full_name.substr(slash + 1));
    return repos.emplace(key, std::move(r)).first->second;
  }
  Repo* FindRepo(std::string_view owner, std::string_view name) {
    auto it = repos.find(Lower(std::string(owner) + "/" + std::string(name)));
    return it == repos.end() ? nullptr : &it->second;
  }
  const Repo* FindRepoConst(std::string_view full_name) const {
    auto it = repos.find(Lower(full_name));
    return it == repos.end() ? nullptr : &it->second;
  }

  static std::string PutBlob(Repo& r, std::string_view content) {
    std::string sha = BlobSHA(content);
    Object o;
    o.type = "blob";
    o.blob = std::string(content);
    r.objects.emplace(sha, std::move(o));
    return sha;
  }

  static std::string PutTree(Repo& r, std::vector<TreeEnt> entries) {
    auto key = [](const TreeEnt& e) { return e.type == "tree" ? e.name + "/" : e.name; };
    std::sort(entries.begin(), entries.end(), [&](const TreeEnt& a, const TreeEnt& b) { return key(a) < key(b); });
    std::string payload;
    for (const auto& e : entries) {
      std::string mode = e.mode;
      if (mode == "040000") mode = "40000";
      payload += mode + " " + e.name + '\0';
      payload += *gocompat::HexDecode(e.sha);
    }
    std::string sha = Sha1Hex("tree " + std::to_string(payload.size()) + '\0' + payload);
    Object o;
    o.type = "tree";
    o.tree = std::move(entries);
    r.objects.emplace(sha, std::move(o));
    return sha;
  }

  std::string PutCommit(Repo& r, const std::string& tree, const std::vector<std::string>& parents,
                        const std::string& message) {
    std::string payload = "tree " + tree + "\n";
    for (const auto& p : parents) payload += "parent " + p + "\n";
    std::string stamp = std::to_string(commit_clock++) + " +0000";
    payload += "author Fake Author <fake@example.com> " + stamp + "\n";
    payload += "committer Fake Author <fake@example.com> " + stamp + "\n\n" + message;
    std::string sha = Sha1Hex("commit " + std::to_string(payload.size()) + '\0' + payload);
    Object o;
    o.type = "commit";
    o.commit = CommitInfo{sha, tree, parents, message};
    r.objects.emplace(sha, std::move(o));
    return sha;
  }

  static const Object* Obj(const Repo& r, std::string_view sha, std::string_view type) {
    auto it = r.objects.find(Lower(sha));
    if (it == r.objects.end() || it->second.type != type) return nullptr;
    return &it->second;
  }

  // Leaf entries (blobs and submodules) of a tree by full path.
  static void Flatten(const Repo& r, const std::string& tree_sha, const std::string& prefix,
                      std::map<std::string, TreeEnt>& out) {
    const Object* t = Obj(r, tree_sha, "tree");
    if (!t) return;
    for (const auto& e : t->tree) {
      std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
      if (e.type == "tree") {
        Flatten(r, e.sha, path, out);
      } else {
        TreeEnt leaf = e;
        leaf.name = path;
        out[path] = leaf;
      }
    }
  }

  // Builds the trees of a flat path map; returns the root tree's SHA.
  static std::string BuildTree(Repo& r, const std::map<std::string, TreeEnt>& flat) {
    std::map<std::string, std::map<std::string, TreeEnt>> subdirs;
    std::vector<TreeEnt> entries;
    for (const auto& [path, e] : flat) {
      auto slash = path.find('/');
      if (slash == std::string::npos) {
        TreeEnt leaf = e;
        leaf.name = path;
        entries.push_back(leaf);
      } else {
        TreeEnt inner = e;
        inner.name = path.substr(slash + 1);
        subdirs[path.substr(0, slash)][inner.name] = inner;
      }
    }
    for (const auto& [dir, content] : subdirs) {
      entries.push_back(TreeEnt{dir, "040000", "tree", BuildTree(r, content)});
    }
    return PutTree(r, std::move(entries));
  }

  std::string CommitFlat(Repo& r, const std::map<std::string, TreeEnt>& flat, std::vector<std::string> parents,
                         std::string_view message) {
    std::string tree = BuildTree(r, flat);
    return PutCommit(r, tree, parents, std::string(message));
  }

  bool IsAncestor(const Repo& r, const std::string& ancestor, const std::string& of) const {
    std::set<std::string> seen;
    std::vector<std::string> stack{of};
    while (!stack.empty()) {
      std::string s = stack.back();
      stack.pop_back();
      if (s == ancestor) return true;
      if (!seen.insert(s).second) continue;
      const Object* c = Obj(r, s, "commit");
      if (!c) continue;
      for (const auto& p : c->commit.parents) stack.push_back(p);
    }
    return false;
  }

  // The commit a contents ref names: a SHA, a branch, or the default branch when empty.
  std::optional<std::string> ResolveRef(const Repo& r, const std::string& ref) const {
    if (ref.empty()) {
      for (const char* b : {"refs/heads/main", "refs/heads/master"}) {
        auto it = r.refs.find(b);
        if (it != r.refs.end()) return it->second;
      }
      if (!r.refs.empty()) return r.refs.begin()->second;
      return std::nullopt;
    }
    if (IsHexSHA(ref) && Obj(r, ref, "commit")) return Lower(ref);
    for (const std::string& prefix : {std::string("refs/heads/"), std::string("refs/tags/"), std::string()}) {
      auto it = r.refs.find(prefix + ref);
      if (it != r.refs.end()) return it->second;
    }
    return std::nullopt;
  }

  std::string HeadSHA(const Repo& r, const PullState& p) const {
    auto it = r.refs.find("refs/heads/" + p.info.head_ref);
    return it == r.refs.end() ? p.info.head_sha : it->second;
  }

  json PullJSON(const Repo& r, PullState& p) {
    p.info.head_sha = HeadSHA(r, p);
    std::string base_sha;
    if (auto it = r.refs.find("refs/heads/" + p.info.base_ref); it != r.refs.end()) base_sha = it->second;
    json j = {
        {"id", 5000 + p.info.number},
        {"number", p.info.number},
        {"state", p.info.state},
        {"title", p.info.title},
        {"body", p.info.body.empty() ? json(nullptr) : json(p.info.body)},
        {"html_url", p.info.html_url},
        {"url", Base() + "/repos/" + r.full_name + "/pulls/" + std::to_string(p.info.number)},
        {"maintainer_can_modify", p.info.maintainer_can_modify},
        {"merged", false},
        {"draft", false},
        {"user", {{"login", opts.app_slug + "[bot]"}, {"type", "Bot"}}},
        {"head",
         {{"ref", p.info.head_ref},
          {"sha", p.info.head_sha},
          {"label", p.head_owner + ":" + p.info.head_ref},
          {"repo", {{"full_name", r.full_name}}}}},
        {"base",
         {{"ref", p.info.base_ref},
          {"sha", base_sha},
          {"label", r.owner + ":" + p.info.base_ref},
          {"repo", {{"full_name", r.full_name}}}}},
    };
    return j;
  }

  int64_t AddPull(Repo& r, const std::string& head, const std::string& base, const std::string& title,
                  const std::string& body, bool mcm) {
    PullState p;
    p.info.number = int64_t(r.pulls.size()) + 1;
    p.info.title = title;
    p.info.body = body;
    p.info.state = "open";
    p.info.head_ref = head;
    p.info.base_ref = base;
    p.info.maintainer_can_modify = mcm;
    p.info.html_url = "https://github.com/" + r.full_name + "/pull/" + std::to_string(p.info.number);
    p.head_owner = r.owner;
    p.info.head_sha = r.refs.count("refs/heads/" + head) ? r.refs["refs/heads/" + head] : "";
    r.pulls.push_back(std::move(p));
    return r.pulls.back().info.number;
  }

  std::string NewToken() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string t = "ghs_";
    for (int i = 0; i < 36; ++i) t += kChars[rng() % 62];
    return t;
  }

  // ---- auth ----

  // Empty when the JWT is acceptable, else why not.
  std::string CheckJWT(const std::string& jwt) const {
    auto parts = Split(jwt, '.');
    if (parts.size() != 3) return "A JSON web token could not be decoded";
    bool ok1 = false, ok2 = false, ok3 = false;
    std::string header_text = Base64URLDecode(parts[0], ok1);
    std::string claims_text = Base64URLDecode(parts[1], ok2);
    std::string sig = Base64URLDecode(parts[2], ok3);
    if (!ok1 || !ok2 || !ok3) return "A JSON web token could not be decoded";
    json header = json::parse(header_text, nullptr, false);
    json claims = json::parse(claims_text, nullptr, false);
    if (!header.is_object() || !claims.is_object()) return "A JSON web token could not be decoded";
    if (header.value("alg", "") != "RS256") return "A JSON web token could not be decoded";
    std::string input = parts[0] + "." + parts[1];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool verified = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, public_key.get()) == 1 &&
                    EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    if (!verified) return "A JSON web token could not be decoded";
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    if (!claims.contains("iat") || !claims["iat"].is_number_integer())
      return "'Issued at' claim ('iat') must be an Integer representing the time that the assertion was issued";
    if (!claims.contains("exp") || !claims["exp"].is_number_integer())
      return "'Expiration time' claim ('exp') must be a numeric value representing the future time at which the "
             "assertion expires";
    int64_t iat = claims["iat"].get<int64_t>();
    int64_t exp = claims["exp"].get<int64_t>();
    if (iat > now + 60)
      return "'Issued at' claim ('iat') must be an Integer representing the time that the assertion was issued";
    if (exp <= now)
      return "'Expiration time' claim ('exp') must be a numeric value representing the future time at which the "
             "assertion expires";
    if (exp > now + 600) return "'Expiration time' claim ('exp') is too far in the future";
    std::string iss;
    if (claims.contains("iss") && claims["iss"].is_string()) iss = claims["iss"].get<std::string>();
    if (claims.contains("iss") && claims["iss"].is_number_integer()) iss = std::to_string(claims["iss"].get<int64_t>());
    if (iss != std::to_string(opts.app_id)) return "Integration not found";
    return "";
  }

  const Token* FindToken(const std::string& value) const {
    for (const auto& t : tokens) {
      if (t.value == value) return &t;
    }
    return nullptr;
  }

  // ---- routing ----

  static Route Classify(const std::string& method, const std::vector<std::string>& seg) {
    size_t n = seg.size();
    if (n == 1 && seg[0] == "app" && method == "GET") return Route::GetApp;
    if (n == 4 && seg[0] == "app" && seg[1] == "installations" && seg[3] == "access_tokens" && method == "POST")
      return Route::CreateInstallationToken;
    if (n == 3 && seg[0] == "app-manifests" && seg[2] == "conversions" && method == "POST")
      return Route::ManifestConversion;
    if (n < 4 || seg[0] != "repos") return Route::Unknown;
    const std::string& a = seg[3];
    if (n == 4 && a == "installation" && method == "GET") return Route::GetInstallation;
    if (a == "git" && n >= 5) {
      const std::string& b = seg[4];
      if (b == "ref" && n >= 6 && method == "GET") return Route::GetRef;
      if (b == "refs" && n == 5 && method == "POST") return Route::CreateRef;
      if (b == "refs" && n >= 6 && method == "PATCH") return Route::UpdateRef;
      if (b == "commits" && n == 6 && method == "GET") return Route::GetCommit;
      if (b == "commits" && n == 5 && method == "POST") return Route::CreateCommit;
      if (b == "trees" && n == 6 && method == "GET") return Route::GetTree;
      if (b == "trees" && n == 5 && method == "POST") return Route::CreateTree;
      if (b == "blobs" && n == 5 && method == "POST") return Route::CreateBlob;
      return Route::Unknown;
    }
    if (a == "contents" && n >= 5 && method == "GET") return Route::GetContents;
    if (a == "pulls" && n == 4 && method == "GET") return Route::ListPulls;
    if (a == "pulls" && n == 4 && method == "POST") return Route::CreatePull;
    if (a == "pulls" && n == 5 && method == "GET") return Route::GetPull;
    if (a == "pulls" && n == 5 && method == "PATCH") return Route::UpdatePull;
    if (a == "check-runs" && n == 4 && method == "POST") return Route::CreateCheckRun;
    return Route::Unknown;
  }

  Answer Serve(RecordedCall& call);
  Answer ServeRepo(RecordedCall& call, Repo& r, const json& body);

  void Handle(const httplib::Request& req, httplib::Response& res);
};

// ---- request handling ------------------------------------------------------------------

void FakeGitHub::State::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedCall call;
  call.method = req.method;
  call.target = req.target;
  std::string raw_path = req.target;
  if (auto q = raw_path.find('?'); q != std::string::npos) {
    call.query = raw_path.substr(q + 1);
    raw_path.resize(q);
  }
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.erase(0, 1);
  for (const auto& s : Split(raw_path, '/')) call.segments.push_back(PercentDecode(s, false));
  call.path = "/" + Join(call.segments, 0, "/");
  if (!call.query.empty()) {
    for (const auto& kv : Split(call.query, '&')) {
      auto eq = kv.find('=');
      std::string k = PercentDecode(kv.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : PercentDecode(kv.substr(eq + 1), true);
      call.params.emplace(k, v);  // first value wins
    }
  }
  for (const auto& [k, v] : req.headers) call.headers.emplace(Lower(k), v);
  call.body = req.body;
  call.route = Classify(call.method, call.segments);

  size_t index;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    size_t count = ++counts[call.route];
    for (auto& f : faults) {
      if (f.route != call.route || f.used) continue;
      if (f.nth == 0 || f.nth == count) {
        fault = f.fault;
        if (f.nth != 0) f.used = true;
        break;
      }
    }
    index = calls.size();
    calls.push_back(call);
  }

  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(stop_mu);
    stop_cv.wait_for(lock, fault->delay, [&] { return stopping; });
  }

  Answer answer;
  if (fault && fault->status != 0) {
    answer.status = fault->status;
    answer.raw = fault->body.empty() ? R"({"message":"injected failure"})" : fault->body;
  } else {
    std::lock_guard lock(mu);
    try {
      answer = Serve(call);
    } catch (const std::exception& e) {
      answer = Err(500, std::string("fake github: ") + e.what());
    }
  }
  {
    std::lock_guard lock(mu);
    if (index < calls.size()) {
      calls[index].status = answer.status;
      calls[index].auth = call.auth;
      calls[index].auth_problem = call.auth_problem;
    }
  }
  res.status = answer.status;
  std::string text = answer.raw.empty() ? (answer.body.is_null() ? std::string() : answer.body.dump()) : answer.raw;
  if (!text.empty()) res.set_content(text, "application/json; charset=utf-8");
}

Answer FakeGitHub::State::Serve(RecordedCall& call) {
  const auto& seg = call.segments;
  std::string authz;
  if (auto it = call.headers.find("authorization"); it != call.headers.end()) authz = it->second;
  std::string credential;
  if (authz.rfind("Bearer ", 0) == 0)
    credential = authz.substr(7);
  else if (authz.rfind("token ", 0) == 0)
    credential = authz.substr(6);

  json body;
  if (!call.body.empty()) {
    body = json::parse(call.body, nullptr, false);
    if (body.is_discarded()) return Err(400, "Problems parsing JSON");
  }

  auto require_jwt = [&]() -> std::optional<Answer> {
    if (credential.empty()) {
      call.auth = AuthKind::None;
      call.auth_problem = "no credentials";
      return Err(401, "A JSON web token could not be decoded");
    }
    std::string problem = CheckJWT(credential);
    if (!problem.empty()) {
      call.auth = AuthKind::Invalid;
      call.auth_problem = problem;
      return Err(401, problem);
    }
    call.auth = AuthKind::AppJWT;
    return std::nullopt;
  };

  switch (call.route) {
    case Route::GetApp: {
      if (auto a = require_jwt()) return *a;
      return {200, json{{"id", opts.app_id}, {"slug", opts.app_slug}, {"name", opts.app_slug}}, {}};
    }
    case Route::GetInstallation: {
      if (auto a = require_jwt()) return *a;
      Repo* r = FindRepo(seg[1], seg[2]);
      if (!r || r->installation_id == 0) return NotFound();
      return {200,
              json{{"id", r->installation_id},
                   {"app_id", opts.app_id},
                   {"app_slug", opts.app_slug},
                   {"account", {{"login", r->owner}}},
                   {"repository_selection", "selected"}},
              {}};
    }
    case Route::CreateInstallationToken: {
      if (auto a = require_jwt()) return *a;
      int64_t id = 0;
      try {
        id = std::stoll(seg[2]);
      } catch (...) {
        return NotFound();
      }
      bool known = false;
      for (const auto& [k, r] : repos) known = known || (r.installation_id == id && id != 0);
      if (!known) return NotFound();
      Token t{NewToken(), id, Now() + std::chrono::hours(1), false};
      tokens.push_back(t);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.expires.time_since_epoch()).count();
      return {201,
              json{{"token", t.value},
                   {"expires_at", std::to_string(secs)},
                   {"permissions",
                    {{"contents", "write"}, {"pull_requests", "write"}, {"checks", "write"}, {"metadata", "read"}}},
                   {"repository_selection", "selected"}},
              {}};
    }
    case Route::ManifestConversion: {
      auto it = manifests.find(seg[1]);
      if (it == manifests.end()) return NotFound();
      return {201, it->second, {}};
    }
    case Route::Unknown:
      return NotFound();
    default:
      break;
  }

  // Repository routes: an installation token of the repository's installation.
  const Token* token = credential.empty() ? nullptr : FindToken(credential);
  if (!token || token->revoked || token->expires <= Now()) {
    call.auth = credential.empty() ? AuthKind::None : AuthKind::Invalid;
    call.auth_problem = credential.empty() ? "no credentials" : "not a live installation token";
    return Err(401, "Bad credentials");
  }
  call.auth = AuthKind::InstallationToken;
  Repo* r = FindRepo(seg[1], seg[2]);
  if (!r || r->installation_id != token->installation_id) {
    call.auth_problem = "token is not for this repository";
    return NotFound();
  }
  return ServeRepo(call, *r, body);
}

Answer FakeGitHub::State::ServeRepo(RecordedCall& call, Repo& r, const json& body) {
  const auto& seg = call.segments;
  auto str = [&](const char* key) -> std::string {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
    return body[key].get<std::string>();
  };
  const std::string api = Base() + "/repos/" + r.full_name;

  switch (call.route) {
    case Route::GetRef: {
      std::string ref = "refs/" + Join(seg, 5, "/");
      auto it = r.refs.find(ref);
      if (it == r.refs.end()) return NotFound();
      return {200,
              json{{"ref", ref},
                   {"url", api + "/git/" + ref},
                   {"object", {{"sha", it->second}, {"type", "commit"}, {"url", api + "/git/commits/" + it->second}}}},
              {}};
    }
    case Route::CreateRef: {
      std::string ref = str("ref");
      std::string sha = Lower(str("sha"));
      if (ref.rfind("refs/", 0) != 0 || std::count(ref.begin(), ref.end(), '/') < 2 || !ValidRefName(ref.substr(5)))
        return Err(422, "Reference name is not valid");
      if (r.refs.count(ref)) return Err(422, "Reference already exists");
      if (!Obj(r, sha, "commit")) return Err(422, "Object does not exist");
      r.refs[ref] = sha;
      return {201, json{{"ref", ref}, {"object", {{"sha", sha}, {"type", "commit"}}}}, {}};
    }
    case Route::UpdateRef: {
      std::string ref = "refs/" + Join(seg, 5, "/");
      std::string sha = Lower(str("sha"));
      bool force =
          body.is_object() && body.contains("force") && body["force"].is_boolean() && body["force"].get<bool>();
      auto it = r.refs.find(ref);
      if (it == r.refs.end()) return Err(422, "Reference does not exist");
      if (!Obj(r, sha, "commit")) return Err(422, "Object does not exist");
      if (!force && !IsAncestor(r, it->second, sha)) return Err(422, "Update is not a fast forward");
      it->second = sha;
      return {200, json{{"ref", ref}, {"object", {{"sha", sha}, {"type", "commit"}}}}, {}};
    }
    case Route::GetCommit: {
      const Object* c = Obj(r, seg[5], "commit");
      if (!c) return NotFound();
      json parents = json::array();
      for (const auto& p : c->commit.parents) parents.push_back({{"sha", p}, {"url", api + "/git/commits/" + p}});
      return {200,
              json{{"sha", c->commit.sha},
                   {"message", c->commit.message},
                   {"tree", {{"sha", c->commit.tree_sha}, {"url", api + "/git/trees/" + c->commit.tree_sha}}},
                   {"parents", parents},
                   {"author", {{"name", "Fake Author"}, {"email", "fake@example.com"}}}},
              {}};
    }
    case Route::CreateCommit: {
      std::string message = str("message");
      std::string tree = Lower(str("tree"));
      if (message.empty())
        return ValidationFailed(
            json::array({{{"resource", "Commit"}, {"field", "message"}, {"code", "missing_field"}}}));
      if (!Obj(r, tree, "tree")) return Err(422, "Tree SHA does not exist");
      std::vector<std::string> parents;
      if (body.contains("parents") && body["parents"].is_array()) {
        for (const auto& p : body["parents"]) {
          std::string ps = p.is_string() ? Lower(p.get<std::string>()) : "";
          if (!Obj(r, ps, "commit")) return Err(422, "Parent SHA does not exist or is not a commit object");
          parents.push_back(ps);
        }
      }
      std::string sha = PutCommit(r, tree, parents, message);
      json pj = json::array();
      for (const auto& p : parents) pj.push_back({{"sha", p}});
      return {201, json{{"sha", sha}, {"message", message}, {"tree", {{"sha", tree}}}, {"parents", pj}}, {}};
    }
    case Route::GetTree: {
      const Object* t = Obj(r, seg[5], "tree");
      if (!t) return NotFound();
      std::vector<TreeEnt> list;
      if (call.params.count("recursive")) {
        std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& sha,
                                                                               const std::string& prefix) {
          const Object* o = Obj(r, sha, "tree");
          if (!o) return;
          for (const auto& e : o->tree) {
            TreeEnt x = e;
            x.name = prefix.empty() ? e.name : prefix + "/" + e.name;
            list.push_back(x);
            if (e.type == "tree") walk(e.sha, x.name);
          }
        };
        walk(Lower(seg[5]), "");
      } else {
        list = t->tree;
      }
      bool truncated = false;
      if (tree_limit != 0 && list.size() > tree_limit) {
        list.resize(tree_limit);
        truncated = true;
      }
      json entries = json::array();
      for (const auto& e : list) {
        json j = {{"path", e.name}, {"mode", e.mode}, {"type", e.type}, {"sha", e.sha}};
        if (e.type == "blob") {
          const Object* b = Obj(r, e.sha, "blob");
          j["size"] = b ? b->blob.size() : 0;
          j["url"] = api + "/git/blobs/" + e.sha;
        } else if (e.type == "tree") {
          j["url"] = api + "/git/trees/" + e.sha;
        }
        entries.push_back(j);
      }
      return {200,
              json{{"sha", Lower(seg[5])},
                   {"url", api + "/git/trees/" + Lower(seg[5])},
                   {"tree", entries},
                   {"truncated", truncated}},
              {}};
    }
    case Route::CreateTree: {
      if (!body.is_object() || !body.contains("tree") || !body["tree"].is_array())
        return Err(422, "Invalid request.\n\n\"tree\" wasn't supplied.");
      std::map<std::string, TreeEnt> flat;
      std::string base = Lower(str("base_tree"));
      if (!base.empty()) {
        if (!Obj(r, base, "tree")) return Err(422, "base_tree is not a valid tree");
        Flatten(r, base, "", flat);
      }
      static const std::set<std::string> kModes = {"100644", "100755", "040000", "160000", "120000"};
      for (const auto& e : body["tree"]) {
        std::string path = e.value("path", "");
        std::string mode = e.value("mode", "");
        std::string type = e.value("type", "");
        if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos)
          return Err(422, "tree.path contains a malformed path component");
        for (const auto& comp : Split(path, '/')) {
          if (comp == "." || comp == ".." || comp == ".git")
            return Err(422, "tree.path contains a malformed path component");
        }
        if (!kModes.count(mode)) return Err(422, "tree.mode contains a malformed mode");
        bool has_sha_key = e.contains("sha");
        bool delete_entry = has_sha_key && e["sha"].is_null();
        std::string sha = has_sha_key && e["sha"].is_string() ? Lower(e["sha"].get<std::string>()) : "";
        // Drop whatever lived at or under this path first.
        for (auto it = flat.begin(); it != flat.end();) {
          if (it->first == path || it->first.rfind(path + "/", 0) == 0)
            it = flat.erase(it);
          else
            ++it;
        }
        // A file replacing a directory prefix of it, e.g. "a" where "a/b" was, is handled above;
        // a file below a path that is a file replaces that file.
        {
          std::string prefix;
          for (const auto& comp : Split(path, '/')) {
            if (!prefix.empty()) flat.erase(prefix);
            prefix = prefix.empty() ? comp : prefix + "/" + comp;
          }
        }
        if (delete_entry) continue;
        if (!has_sha_key && e.contains("content") && e["content"].is_string()) {
          sha = PutBlob(r, e["content"].get<std::string>());
          type = "blob";
        }
        if (type == "tree") {
          if (!Obj(r, sha, "tree")) return Err(422, "tree.sha " + sha + " is not a valid tree");
          std::map<std::string, TreeEnt> sub;
          Flatten(r, sha, path, sub);
          flat.insert(sub.begin(), sub.end());
          continue;
        }
        if (type == "blob" && !Obj(r, sha, "blob")) return Err(422, "tree.sha " + sha + " is not a valid blob");
        if (type != "blob" && type != "commit") return Err(422, "tree.type must be blob, tree or commit");
        flat[path] = TreeEnt{path, mode, type, sha};
      }
      std::string sha = BuildTree(r, flat);
      return {201, json{{"sha", sha}, {"url", api + "/git/trees/" + sha}, {"truncated", false}}, {}};
    }
    case Route::CreateBlob: {
      if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
        return Err(422, "Invalid request.\n\n\"content\" wasn't supplied.");
      std::string encoding = str("encoding");
      std::string content = body["content"].get<std::string>();
      if (encoding == "base64") {
        auto decoded = gocompat::DecodeBase64Strict(content);
        if (!decoded) return Err(422, "Invalid request.\n\ncontent is not valid Base64");
        content = *decoded;
      } else if (!encoding.empty() && encoding != "utf-8") {
        return Err(422, "Invalid request.\n\nencoding must be utf-8 or base64");
      }
      std::string sha = PutBlob(r, content);
      return {201, json{{"sha", sha}, {"url", api + "/git/blobs/" + sha}}, {}};
    }
    case Route::GetContents: {
      std::string ref = call.params.count("ref") ? call.params["ref"] : "";
      auto commit = ResolveRef(r, ref);
      if (!commit) return Err(404, "No commit found for the ref " + ref);
      const Object* c = Obj(r, *commit, "commit");
      std::string tree_sha = c->commit.tree_sha;
      std::string path = Join(seg, 4, "/");
      std::vector<std::string> comps(seg.begin() + 4, seg.end());
      TreeEnt cur{"", "040000", "tree", tree_sha};
      for (const auto& comp : comps) {
        if (cur.type != "tree") return NotFound();
        const Object* t = Obj(r, cur.sha, "tree");
        auto it = std::find_if(t->tree.begin(), t->tree.end(), [&](const TreeEnt& e) { return e.name == comp; });
        if (it == t->tree.end()) return NotFound();
        cur = *it;
      }
      if (cur.type == "tree") {
        json list = json::array();
        const Object* t = Obj(r, cur.sha, "tree");
        for (const auto& e : t->tree) {
          list.push_back({{"type", e.type == "tree" ? "dir" : "file"},
                          {"name", e.name},
                          {"path", path + "/" + e.name},
                          {"sha", e.sha}});
        }
        return {200, list, {}};
      }
      if (cur.type != "blob") return NotFound();
      const Object* b = Obj(r, cur.sha, "blob");
      return {200,
              json{{"type", "file"},
                   {"encoding", "base64"},
                   {"size", b->blob.size()},
                   {"name", comps.back()},
                   {"path", path},
                   {"content", WrappedBase64(b->blob)},
                   {"sha", cur.sha},
                   {"url", api + "/contents/" + path}},
              {}};
    }
    case Route::ListPulls: {
      std::string state = call.params.count("state") ? call.params["state"] : "open";
      std::string head = call.params.count("head") ? call.params["head"] : "";
      std::string base = call.params.count("base") ? call.params["base"] : "";
      size_t per_page = 30, page = 1;
      try {
        if (call.params.count("per_page")) per_page = std::clamp<size_t>(std::stoul(call.params["per_page"]), 1, 100);
        if (call.params.count("page")) page = std::max<size_t>(1, std::stoul(call.params["page"]));
      } catch (...) {
      }
      std::string head_owner = r.owner, head_ref = head;
      if (auto colon = head.find(':'); colon != std::string::npos) {
        head_owner = head.substr(0, colon);
        head_ref = head.substr(colon + 1);
      }
      std::vector<PullState*> matched;
      for (auto it = r.pulls.rbegin(); it != r.pulls.rend(); ++it) {
        if (state != "all" && it->info.state != state) continue;
        if (!head.empty() && (Lower(it->head_owner) != Lower(head_owner) || it->info.head_ref != head_ref)) continue;
        if (!base.empty() && it->info.base_ref != base) continue;
        matched.push_back(&*it);
      }
      json list = json::array();
      for (size_t i = (page - 1) * per_page; i < matched.size() && i < page * per_page; ++i) {
        list.push_back(PullJSON(r, *matched[i]));
      }
      return {200, list, {}};
    }
    case Route::CreatePull: {
      std::string title = str("title"), head = str("head"), base = str("base"), pbody = str("body");
      bool mcm = body.is_object() && body.contains("maintainer_can_modify") &&
                 body["maintainer_can_modify"].is_boolean() && body["maintainer_can_modify"].get<bool>();
      if (title.empty())
        return ValidationFailed(
            json::array({{{"resource", "PullRequest"}, {"field", "title"}, {"code", "missing_field"}}}));
      std::string head_ref = head;
      if (auto colon = head.find(':'); colon != std::string::npos) {
        if (Lower(head.substr(0, colon)) != Lower(r.owner)) {
          return ValidationFailed(json::array({{{"resource", "PullRequest"}, {"field", "head"}, {"code", "invalid"}}}));
        }
        head_ref = head.substr(colon + 1);
      }
      auto head_it = r.refs.find("refs/heads/" + head_ref);
      if (head_ref.empty() || head_it == r.refs.end())
        return ValidationFailed(json::array({{{"resource", "PullRequest"}, {"field", "head"}, {"code", "invalid"}}}));
      auto base_it = r.refs.find("refs/heads/" + base);
      if (base.empty() || base_it == r.refs.end())
        return ValidationFailed(json::array({{{"resource", "PullRequest"}, {"field", "base"}, {"code", "invalid"}}}));
      for (auto& p : r.pulls) {
        if (p.info.state == "open" && p.info.head_ref == head_ref && p.info.base_ref == base) {
          return ValidationFailed(
              json::array({{{"resource", "PullRequest"},
                            {"code", "custom"},
                            {"message", "A pull request already exists for " + r.owner + ":" + head_ref + "."}}}));
        }
      }
      if (IsAncestor(r, head_it->second, base_it->second)) {
        return ValidationFailed(json::array({{{"resource", "PullRequest"},
                                              {"code", "custom"},
                                              {"message", "No commits between " + base + " and " + head_ref}}}));
      }
      int64_t n = AddPull(r, head_ref, base, title, pbody, mcm);
      return {201, PullJSON(r, r.pulls[size_t(n - 1)]), {}};
    }
    case Route::GetPull:
    case Route::UpdatePull: {
      int64_t n = 0;
      try {
        n = std::stoll(seg[4]);
      } catch (...) {
        return NotFound();
      }
      if (n <= 0 || size_t(n) > r.pulls.size()) return NotFound();
      PullState& p = r.pulls[size_t(n - 1)];
      if (call.route == Route::UpdatePull && body.is_object()) {
        if (body.contains("title") && body["title"].is_string()) p.info.title = body["title"].get<std::string>();
        if (body.contains("body")) p.info.body = body["body"].is_string() ? body["body"].get<std::string>() : "";
        if (body.contains("state") && body["state"].is_string()) {
          std::string s = body["state"].get<std::string>();
          if (s != "open" && s != "closed")
            return ValidationFailed(
                json::array({{{"resource", "PullRequest"}, {"field", "state"}, {"code", "invalid"}}}));
          p.info.state = s;
        }
        if (body.contains("base") && body["base"].is_string()) {
          std::string b = body["base"].get<std::string>();
          if (!r.refs.count("refs/heads/" + b))
            return ValidationFailed(
                json::array({{{"resource", "PullRequest"}, {"field", "base"}, {"code", "invalid"}}}));
          p.info.base_ref = b;
        }
      }
      return {200, PullJSON(r, p), {}};
    }
    case Route::CreateCheckRun: {
      std::string name = str("name"), head_sha = Lower(str("head_sha"));
      if (name.empty())
        return ValidationFailed(
            json::array({{{"resource", "CheckRun"}, {"field", "name"}, {"code", "missing_field"}}}));
      if (!Obj(r, head_sha, "commit")) return Err(422, "No commit found for SHA: " + str("head_sha"));
      std::string status = str("status"), conclusion = str("conclusion");
      if (status == "completed" && conclusion.empty())
        return Err(422, "Invalid request.\n\n\"conclusion\" wasn't supplied.");
      CheckRunInfo c;
      c.id = next_check++;
      c.name = name;
      c.head_sha = head_sha;
      c.external_id = str("external_id");
      c.status = status.empty() ? (conclusion.empty() ? "queued" : "completed") : status;
      c.conclusion = conclusion;
      c.completed_at = str("completed_at");
      if (body.contains("output") && body["output"].is_object()) {
        c.output_title = body["output"].value("title", "");
        c.output_summary = body["output"].value("summary", "");
      }
      c.request = body;
      r.checks.push_back(c);
      return {201,
              json{{"id", c.id},
                   {"name", c.name},
                   {"head_sha", c.head_sha},
                   {"external_id", c.external_id},
                   {"status", c.status},
                   {"conclusion", c.conclusion.empty() ? json(nullptr) : json(c.conclusion)},
                   {"output", {{"title", c.output_title}, {"summary", c.output_summary}}},
                   {"html_url", "https://github.com/" + r.full_name + "/runs/" + std::to_string(c.id)}},
              {}};
    }
    default:
      return NotFound();
  }
}

std::string RecordedCall::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string RecordedCall::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

// ---- public API --------------------------------------------------------------------

FakeGitHub::FakeGitHub() : FakeGitHub(Options{}) {}

FakeGitHub::FakeGitHub(Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.opts = std::move(options);
  std::string pem = s.opts.app_public_key_pem.empty() ? SharedTestKeys().public_pem : s.opts.app_public_key_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  s.public_key.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!s.public_key) throw std::invalid_argument("fake github: app public key does not parse");

  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); };
  // Any path, even one holding a decoded line feed.
  const std::string any = R"([\s\S]*)";
  s.server.Get(any, handler);
  s.server.Post(any, handler);
  s.server.Patch(any, handler);
  s.server.Put(any, handler);
  s.server.Delete(any, handler);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("fake github: cannot bind 127.0.0.1");
  WidenListenBacklog(s.port);
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGitHub::~FakeGitHub() {
  {
    std::lock_guard lock(state_->stop_mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeGitHub::BaseURL() const { return state_->Base(); }
int64_t FakeGitHub::app_id() const { return state_->opts.app_id; }

void FakeGitHub::AddRepository(std::string_view full_name) {
  std::lock_guard lock(state_->mu);
  state_->RepoRef(full_name);
}

int64_t FakeGitHub::Install(std::string_view full_name, int64_t installation_id) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(full_name);
  r.installation_id = installation_id != 0 ? installation_id : state_->next_installation++;
  return r.installation_id;
}

void FakeGitHub::Uninstall(std::string_view full_name) {
  std::lock_guard lock(state_->mu);
  state_->RepoRef(full_name).installation_id = 0;
}

void FakeGitHub::RevokeTokens() {
  std::lock_guard lock(state_->mu);
  for (auto& t : state_->tokens) t.revoked = true;
}

std::vector<std::string> FakeGitHub::IssuedTokens() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& t : state_->tokens) out.push_back(t.value);
  return out;
}

std::string FakeGitHub::SeedBranch(std::string_view repo, std::string_view branch, const Files& files,
                                   std::string_view message) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  std::map<std::string, TreeEnt> flat;
  for (const auto& [path, content] : files) flat[path] = TreeEnt{path, "100644", "blob", State::PutBlob(r, content)};
  std::string sha = state_->CommitFlat(r, flat, {}, message);
  r.refs["refs/heads/" + std::string(branch)] = sha;
  return sha;
}

std::string FakeGitHub::CommitFiles(std::string_view repo, std::string_view branch, const FileChanges& changes,
                                    std::string_view message) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  std::string ref = "refs/heads/" + std::string(branch);
  std::map<std::string, TreeEnt> flat;
  std::vector<std::string> parents;
  if (auto it = r.refs.find(ref); it != r.refs.end()) {
    parents.push_back(it->second);
    State::Flatten(r, State::Obj(r, it->second, "commit")->commit.tree_sha, "", flat);
  }
  for (const auto& [path, content] : changes) {
    for (auto it = flat.begin(); it != flat.end();) {
      if (it->first == path || it->first.rfind(path + "/", 0) == 0)
        it = flat.erase(it);
      else
        ++it;
    }
    if (content) flat[path] = TreeEnt{path, "100644", "blob", State::PutBlob(r, *content)};
  }
  std::string sha = state_->CommitFlat(r, flat, parents, message);
  r.refs[ref] = sha;
  return sha;
}

void FakeGitHub::SetBranch(std::string_view repo, std::string_view branch, std::string_view sha) {
  std::lock_guard lock(state_->mu);
  state_->RepoRef(repo).refs["refs/heads/" + std::string(branch)] = Lower(sha);
}

void FakeGitHub::DeleteBranch(std::string_view repo, std::string_view branch) {
  std::lock_guard lock(state_->mu);
  state_->RepoRef(repo).refs.erase("refs/heads/" + std::string(branch));
}

std::optional<std::string> FakeGitHub::BranchHead(std::string_view repo, std::string_view branch) const {
  std::lock_guard lock(state_->mu);
  const Repo* r = state_->FindRepoConst(repo);
  if (!r) return std::nullopt;
  auto it = r->refs.find("refs/heads/" + std::string(branch));
  if (it == r->refs.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeGitHub::Branches(std::string_view repo) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  const Repo* r = state_->FindRepoConst(repo);
  if (!r) return out;
  for (const auto& [ref, sha] : r->refs) {
    if (ref.rfind("refs/heads/", 0) == 0) out.push_back(ref.substr(11));
  }
  return out;
}

std::optional<CommitInfo> FakeGitHub::Commit(std::string_view repo, std::string_view sha) const {
  std::lock_guard lock(state_->mu);
  const Repo* r = state_->FindRepoConst(repo);
  if (!r) return std::nullopt;
  const Object* c = State::Obj(*r, sha, "commit");
  if (!c) return std::nullopt;
  return c->commit;
}

FakeGitHub::Files FakeGitHub::FilesAt(std::string_view repo, std::string_view commit_sha) const {
  std::lock_guard lock(state_->mu);
  Files out;
  const Repo* r = state_->FindRepoConst(repo);
  if (!r) return out;
  const Object* c = State::Obj(*r, commit_sha, "commit");
  if (!c) return out;
  std::map<std::string, TreeEnt> flat;
  State::Flatten(*r, c->commit.tree_sha, "", flat);
  for (const auto& [path, e] : flat) {
    if (const Object* b = State::Obj(*r, e.sha, "blob")) out[path] = b->blob;
  }
  return out;
}

std::optional<std::string> FakeGitHub::FileAt(std::string_view repo, std::string_view commit_sha,
                                              std::string_view path) const {
  Files files = FilesAt(repo, commit_sha);
  auto it = files.find(std::string(path));
  if (it == files.end()) return std::nullopt;
  return it->second;
}

std::string FakeGitHub::EntrySHAAt(std::string_view repo, std::string_view commit_sha, std::string_view path) const {
  std::lock_guard lock(state_->mu);
  const Repo* r = state_->FindRepoConst(repo);
  if (!r) return "";
  const Object* c = State::Obj(*r, commit_sha, "commit");
  if (!c) return "";
  std::string sha = c->commit.tree_sha;
  for (const auto& comp : Split(path, '/')) {
    const Object* t = State::Obj(*r, sha, "tree");
    if (!t) return "";
    auto it = std::find_if(t->tree.begin(), t->tree.end(), [&](const TreeEnt& e) { return e.name == comp; });
    if (it == t->tree.end()) return "";
    sha = it->sha;
  }
  return sha;
}

std::string FakeGitHub::BlobSHA(std::string_view content) {
  return Sha1Hex("blob " + std::to_string(content.size()) + '\0' + std::string(content));
}

void FakeGitHub::SetTreeListingLimit(size_t max_entries) {
  std::lock_guard lock(state_->mu);
  state_->tree_limit = max_entries;
}

std::vector<PullInfo> FakeGitHub::Pulls(std::string_view repo) const {
  std::lock_guard lock(state_->mu);
  std::vector<PullInfo> out;
  const Repo* r = state_->FindRepoConst(repo);
  if (!r) return out;
  for (const auto& p : r->pulls) {
    PullInfo info = p.info;
    info.head_sha = state_->HeadSHA(*r, p);
    out.push_back(info);
  }
  return out;
}

std::optional<PullInfo> FakeGitHub::Pull(std::string_view repo, int64_t number) const {
  auto all = Pulls(repo);
  if (number <= 0 || size_t(number) > all.size()) return std::nullopt;
  return all[size_t(number - 1)];
}

int64_t FakeGitHub::OpenPull(std::string_view repo, std::string_view head_branch, std::string_view base_branch,
                             std::string_view title, std::string_view body) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  if (!r.refs.count("refs/heads/" + std::string(head_branch)))
    throw std::invalid_argument("fake github: head branch does not exist");
  return state_->AddPull(r, std::string(head_branch), std::string(base_branch), std::string(title), std::string(body),
                         true);
}

void FakeGitHub::SetPullState(std::string_view repo, int64_t number, std::string_view pr_state) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  if (number > 0 && size_t(number) <= r.pulls.size()) r.pulls[size_t(number - 1)].info.state = std::string(pr_state);
}

void FakeGitHub::SetPullBody(std::string_view repo, int64_t number, std::string_view body) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  if (number > 0 && size_t(number) <= r.pulls.size()) r.pulls[size_t(number - 1)].info.body = std::string(body);
}

std::vector<CheckRunInfo> FakeGitHub::CheckRuns(std::string_view repo) const {
  std::lock_guard lock(state_->mu);
  const Repo* r = state_->FindRepoConst(repo);
  return r ? r->checks : std::vector<CheckRunInfo>{};
}

void FakeGitHub::SetManifestConversion(std::string_view code, nlohmann::json answer) {
  std::lock_guard lock(state_->mu);
  state_->manifests[std::string(code)] = std::move(answer);
}

std::vector<RecordedCall> FakeGitHub::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<RecordedCall> FakeGitHub::CallsTo(Route route) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedCall> out;
  for (const auto& c : state_->calls) {
    if (c.route == route) out.push_back(c);
  }
  return out;
}

size_t FakeGitHub::CallCount(Route route) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(route);
  return it == state_->counts.end() ? 0 : it->second;
}

size_t FakeGitHub::TotalCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls.size();
}

void FakeGitHub::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
  state_->counts.clear();
}

void FakeGitHub::InjectFault(Route route, size_t nth, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(FaultEntry{route, nth, std::move(fault), false});
}

void FakeGitHub::InjectFaultNext(Route route, Fault fault) {
  std::lock_guard lock(state_->mu);
  size_t next = state_->counts[route] + 1;
  state_->faults.push_back(FaultEntry{route, next, std::move(fault), false});
}

void FakeGitHub::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

}  // namespace gw::fakes
