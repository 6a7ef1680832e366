/*
 * Runs an HTTP or TLS server on loopback that plays GitHub, together with the calls a test uses to
 * seed repositories, read them back, inspect requests and queue faults. Every request goes through
 * one handler to State::Handle on the server's threads, while a test calls the public methods from
 * its own, so those take mu around the shared repositories, tokens, calls and faults. Branches are
 * refs holding commit hashes: seeding stores blobs, builds a commit and then moves the ref.
 * Shutdown has its own mutex and condition, which wake delayed connections. The github_answers
 * functions build faults ready to be injected.
 */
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

#include "support/fake_github_internal.hpp"

namespace gw::fakes {

using namespace detail;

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
    case Route::ListPullFiles:
      return "ListPullFiles";
    case Route::Compare:
      return "Compare";
    case Route::CreateCheckRun:
      return "CreateCheckRun";
    case Route::Unknown:
      return "Unknown";
  }
  // Reached by a value that no case names. As the switch has no default, a compiler can still warn
  // when a new route is missing from it.
  return "Unknown";
}

namespace {

// The packaged server listens with a backlog of 5, so a burst of concurrent
// connects would wait for SYN retransmits (a second each). Listening again on the
// same socket widens the queue on Linux.
void WidenListenBacklog(int port) {
  // The listening socket is looked for among descriptors 3 to 4095, past the standard streams.
  // Numbers that are not open, or not listening sockets, drop out at the first check.
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    // The address is compared as well as the port, since another socket may listen on the same
    // port at a different address.
    if (ntohs(addr.sin_port) == port && addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      ::listen(fd, 512);
      return;
    }
  }
}

// The server's pool of connection tasks, counting each and applying the
// connection latency first. enqueue and shutdown are httplib's names.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(FakeGitHub::State& s, size_t threads) : s_(s), pool_(threads) {}
  // The count goes up when the connection is queued, before any delay, so a connection still
  // waiting is already counted. The delay runs on a pool thread and leaves the accepting thread
  // free, but it occupies that thread: with 8 threads and 100 ms, the last 8 of 16 simultaneous
  // connections start after about 200 ms.
  void enqueue(std::function<void()> fn) override {
    ++s_.accepted;
    pool_.enqueue([this, fn = std::move(fn)] {
      s_.Pause(std::chrono::milliseconds(s_.connect_delay_ms.load()));
      fn();
    });
  }
  // The pool finishes its queued tasks before its threads are joined, so a long connection delay
  // would hold this up if Pause did not wake on stopping.
  void shutdown() override { pool_.shutdown(); }

 private:
  FakeGitHub::State& s_;
  httplib::ThreadPool pool_;
};

// Ends the server's side of every connection accepted on the port, so that
// kept-alive ones waiting for a next request let the server stop at once
// instead of after their idle time-out.
void ShutDownAcceptedConnections(int port) {
  // Accepted sockets share the server's local port, which is how they are recognised. A client
  // socket in this same process has that port as its peer instead and is left alone, and the
  // listening socket is skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    int listening = 0;
    len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    // Shut down and not closed: the descriptor still belongs to httplib, whose waiting read now
    // sees the end of the stream and closes it in the usual way.
    if (ntohs(addr.sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

// The lookup uses the lower-case name, so the caller's spelling does not matter. A header that is
// absent and one that is empty both give "".
std::string RecordedCall::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

// Unlike Header, this matches the name exactly, case included; an absent parameter gives "".
std::string RecordedCall::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

// ---- public API --------------------------------------------------------------------

FakeGitHub::FakeGitHub() : FakeGitHub(Options{}) {}

FakeGitHub::FakeGitHub(Options options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.opts = std::move(options);
  // The fallback is the public half of the key pair whose private half ChildGatewayStack writes to
  // app.pem, so the two fit together without any option set.
  std::string pem = s.opts.app_public_key_pem.empty() ? SharedTestKeys().public_pem : s.opts.app_public_key_pem;
  // The BIO reads straight from pem's memory without copying it, so pem must stay alive until the
  // key is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  s.public_key.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!s.public_key) throw std::invalid_argument("fake github: app public key does not parse");

  if (s.opts.tls) {
    s.tls = MakeTestCertificate();
    s.server = std::make_unique<httplib::SSLServer>(s.tls.cert.get(), s.tls.key.get());
    if (!s.server->is_valid()) throw std::runtime_error("fake github: cannot set up TLS");
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *s.server;
  // The handler refers to the State on the heap, not to this object, and the State outlives the
  // server thread because the destructor joins it first.
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); };
  // Any path, even one holding a decoded line feed.
  const std::string any = R"([\s\S]*)";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Patch(any, handler);
  server.Put(any, handler);
  server.Delete(any, handler);
  if (s.opts.keep_alive) {
    server.set_keep_alive_max_count(1000);
    // A kept connection that stays idle for a second is dropped, which frees the pool thread it
    // holds.
    server.set_keep_alive_timeout(1);
    // An answer's head and body go out in separate writes: without this the body
    // waits for the client's delayed acknowledgement (40 ms) on a kept connection.
    server.set_tcp_nodelay(true);
  } else {
    server.set_keep_alive_max_count(1);  // every answer closes its connection
  }
  // Each accepted connection is one task: counted, and held back by the
  // connection latency before its TLS handshake or first request is read.
  const size_t threads = s.opts.threads != 0 ? s.opts.threads : CPPHTTPLIB_THREAD_POOL_COUNT;
  // httplib takes ownership of the queue returned here and deletes it when listening ends.
  server.new_task_queue = [&s, threads]() -> httplib::TaskQueue* { return new ConnectionQueue(s, threads); };
  // Binding comes before the thread starts, so the port chosen by the system is known, and a
  // failure can be thrown, while the constructor is still on the caller's thread.
  s.port = server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("fake github: cannot bind 127.0.0.1");
  // The bind call has already put the socket into the listening state, which the search for it
  // relies on.
  WidenListenBacklog(s.port);
  // The constructor then waits until the server reports that it runs. httplib's stop() acts only
  // on a running server, so without the wait a destructor that came at once could join a thread
  // that never ends.
  s.thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGitHub::~FakeGitHub() {
  {
    // The flag is set under the lock so that a Pause between testing it and going to sleep cannot
    // miss the notification.
    std::lock_guard lock(state_->stop_mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  state_->server->stop();
  // This follows stop() so that no new connections arrive behind the scan. The join comes last
  // because the thread uses the State until it ends.
  if (state_->opts.keep_alive) ShutDownAcceptedConnections(state_->port);
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeGitHub::BaseURL() const { return state_->Base(); }
int64_t FakeGitHub::AppID() const { return state_->opts.app_id; }
std::string FakeGitHub::CACertificatePEM() const { return state_->tls.ca_pem; }

// A connection task reads its delay when a pool thread takes it up, so a new value also reaches
// connections still queued, while a pause already running keeps its length.
void FakeGitHub::SetLatency(std::chrono::milliseconds per_connection, std::chrono::milliseconds per_request) {
  state_->connect_delay_ms = per_connection.count();
  state_->request_delay_ms = per_request.count();
}

size_t FakeGitHub::AcceptedConnections() const { return state_->accepted.load(); }

// Sleeps for the given time but returns early once the destructor sets stopping, and at once if it
// is already set. Zero and negative times do not wait at all.
void FakeGitHub::State::Pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(stop_mu);
  stop_cv.wait_for(lock, d, [&] { return stopping; });
}

void FakeGitHub::AddRepository(std::string_view full_name) {
  std::lock_guard lock(state_->mu);
  state_->RepoRef(full_name);
}

int64_t FakeGitHub::Install(std::string_view full_name, int64_t installation_id) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(full_name);
  // An id of 0 asks for the next number in turn, so installing the same repository again without
  // an id gives it a new one. An explicit id leaves the counter where it was.
  r.installation_id = installation_id != 0 ? installation_id : state_->next_installation++;
  return r.installation_id;
}

int64_t FakeGitHub::RepositoryID(std::string_view full_name) {
  std::lock_guard lock(state_->mu);
  return state_->RepoRef(full_name).id;
}

void FakeGitHub::Uninstall(std::string_view full_name) {
  std::lock_guard lock(state_->mu);
  // An installation id of 0 is how a repository without the App is stored.
  state_->RepoRef(full_name).installation_id = 0;
}

void FakeGitHub::RevokeTokens() {
  std::lock_guard lock(state_->mu);
  // Tokens are marked and not removed, so IssuedTokens still lists them; tokens issued later are
  // not affected.
  for (auto& t : state_->tokens) t.revoked = true;
}

std::vector<std::string> FakeGitHub::IssuedTokens() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& t : state_->tokens) {
    // A token tied to one repository comes from IssueReadToken and not from an installation, so it
    // is left out.
    if (t.read_repo.empty()) out.push_back(t.value);
  }
  return out;
}

std::string FakeGitHub::IssueReadToken(std::string_view full_name) {
  std::lock_guard lock(state_->mu);
  // The first four characters of the new token give way to the other prefix: "abcd1234" would
  // become "github_pat_1234". The latest possible time point keeps it from expiring.
  Token t{"github_pat_" + state_->NewToken().substr(4), 0, SysClock::time_point::max(), false, Lower(full_name)};
  state_->AddToken(t);
  return t.value;
}

std::string FakeGitHub::SeedBranch(std::string_view repo, std::string_view branch, const Files& files,
                                   std::string_view message) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  std::map<std::string, TreeEnt> flat;
  for (const auto& [path, content] : files) flat[path] = TreeEnt{path, "100644", "blob", State::PutBlob(r, content)};
  // The commit has no parents, so seeding an existing branch replaces its history instead of
  // adding to it.
  std::string sha = state_->CommitFlat(r, flat, {}, message);
  r.refs["refs/heads/" + std::string(branch)] = sha;
  return sha;
}

std::string FakeGitHub::CommitFiles(std::string_view repo, std::string_view branch, const FileChanges& changes,
                                    std::string_view message) {
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> entries;
  // 100644 is Git's mode for an ordinary file. A path without content stays in the map as a
  // deletion.
  for (const auto& [path, content] : changes) entries[path] = {"100644", content};
  return CommitEntries(repo, branch, entries, message);
}

std::string FakeGitHub::CommitEntry(std::string_view repo, std::string_view branch, std::string_view path,
                                    std::string_view mode, std::string_view content, std::string_view message) {
  return CommitEntries(repo, branch, {{std::string(path), {std::string(mode), std::string(content)}}}, message);
}

// Commits on top of the branch by flattening its head tree into a map of full paths, applying the
// changes and building a new tree from the result. A branch that does not exist starts from an
// empty map and gets a commit without a parent. The lock is held throughout, so no request can
// move the ref between reading and writing it.
std::string FakeGitHub::CommitEntries(
    std::string_view repo, std::string_view branch,
    const std::map<std::string, std::pair<std::string, std::optional<std::string>>>& changes,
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
  for (const auto& [path, change] : changes) {
    const auto& [mode, content] = change;
    // Clears the path and everything beneath it. Writing a file "docs" removes "docs/a.md" but not
    // "docs2/a.md", because the prefix includes the slash. Changes come in sorted order, so
    // deleting "docs" and adding "docs/b.md" in one commit keeps the new file.
    for (auto it = flat.begin(); it != flat.end();) {
      if (it->first == path || it->first.rfind(path + "/", 0) == 0)
        it = flat.erase(it);
      else
        ++it;
    }
    if (!content) continue;
    // 160000 is Git's mode for a submodule: the content is the hash of a commit in another
    // repository, so it is recorded as the entry's hash and no blob is stored.
    if (mode == "160000") {
      flat[path] = TreeEnt{path, mode, "commit", Lower(*content)};
    } else {
      flat[path] = TreeEnt{path, mode, "blob", State::PutBlob(r, *content)};
    }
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
  // The const lookup gives null for an unknown repository, so asking about one does not create it.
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
    // Other refs, such as tags, are skipped. The prefix is 11 characters long, so
    // "refs/heads/main" gives "main".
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

// Lists commits from the head back along first parents, newest first and without base. It ends
// after ten commits even if base is not met, so ten results may be a cut-off list. It takes no
// lock itself, since BranchHead and Commit each take mu.
std::vector<std::string> FakeGitHub::CommitsAbove(std::string_view repo, std::string_view branch,
                                                  std::string_view base) const {
  std::vector<std::string> out;
  std::string at = BranchHead(repo, branch).value_or("");
  while (!at.empty() && at != base && out.size() < 10) {
    out.push_back(at);
    auto c = Commit(repo, at);
    at = c && !c->parents.empty() ? c->parents[0] : "";
  }
  return out;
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
    // An entry without a blob behind it, such as a submodule, is left out.
    if (const Object* b = State::Obj(*r, e.sha, "blob")) out[path] = b->blob;
  }
  return out;
}

// Goes through FilesAt, which takes the lock, so none is taken here. An empty file gives an empty
// string, while a missing one gives nullopt.
std::optional<std::string> FakeGitHub::FileAt(std::string_view repo, std::string_view commit_sha,
                                              std::string_view path) const {
  Files files = FilesAt(repo, commit_sha);
  auto it = files.find(std::string(path));
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Walks down one tree per path component, so it can answer for a directory as well as a file. For
// "docs/a.md" it finds "docs" in the root tree, then "a.md" in the tree that entry names. A
// component that is missing gives "".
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

std::string FakeGitHub::EntryModeAt(std::string_view repo, std::string_view commit_sha, std::string_view path) const {
  std::lock_guard lock(state_->mu);
  const Repo* r = state_->FindRepoConst(repo);
  if (!r) return "";
  const Object* c = State::Obj(*r, commit_sha, "commit");
  if (!c) return "";
  std::map<std::string, TreeEnt> flat;
  State::Flatten(*r, c->commit.tree_sha, "", flat);
  auto it = flat.find(std::string(path));
  return it == flat.end() ? "" : it->second.mode;
}

std::string FakeGitHub::BlobSHA(std::string_view content) {
  // Git hashes a header before the content: for "hello" the input is "blob 5", a NUL byte and
  // "hello". The NUL is added as a single char, since a string literal would end at it.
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
    // The head is worked out at the time of asking and put only into the copy, so the stored
    // record stays as it was.
    info.head_sha = state_->HeadSHA(*r, p);
    out.push_back(info);
  }
  return out;
}

std::optional<PullInfo> FakeGitHub::Pull(std::string_view repo, int64_t number) const {
  auto all = Pulls(repo);
  // Pull numbers start at 1 and follow the order of the list, so number 1 is at index 0.
  if (number <= 0 || size_t(number) > all.size()) return std::nullopt;
  return all[size_t(number - 1)];
}

int64_t FakeGitHub::OpenPull(std::string_view repo, std::string_view head_branch, std::string_view base_branch,
                             std::string_view title, std::string_view body) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  // Only the head branch has to exist; the base is passed on unchecked.
  if (!r.refs.count("refs/heads/" + std::string(head_branch)))
    throw std::invalid_argument("fake github: head branch does not exist");
  return state_->AddPull(r, std::string(head_branch), std::string(base_branch), std::string(title), std::string(body),
                         true);
}

void FakeGitHub::SetPullState(std::string_view repo, int64_t number, std::string_view pr_state) {
  std::lock_guard lock(state_->mu);
  Repo& r = state_->RepoRef(repo);
  // A number outside 1 to the size of the list changes nothing and reports nothing.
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

// Calls and counts are cleared together, so call numbers start again at 1. Queued faults stay and
// keep their numbers.
void FakeGitHub::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
  state_->counts.clear();
}

// The number is the route's count since the start or the last ClearCalls, not counted from this
// moment; InjectFaultNext works out the relative form.
void FakeGitHub::InjectFault(Route route, size_t nth, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(FaultEntry{route, nth, std::move(fault), false});
}

void FakeGitHub::InjectFaultNext(Route route, Fault fault) {
  std::lock_guard lock(state_->mu);
  // After two counted GetRef calls this gives 3; a route not called yet gets a count of 0 and so
  // gives 1. Reading the count and queueing the fault under one lock keeps a request from slipping
  // in between.
  size_t next = state_->counts[route] + 1;
  state_->faults.push_back(FaultEntry{route, next, std::move(fault), false});
}

void FakeGitHub::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

namespace github_answers {

Fault AbuseDetected() {
  return Fault{.status = 403,
               .body = R"({"message":"You have triggered an abuse detection mechanism. Please wait a few minutes )"
                       R"(before you try again.","documentation_url":"https://docs.github.com/rest/overview/)"
                       R"(resources-in-the-rest-api#abuse-rate-limits"})"};
}

Fault SecondaryRateLimit(int retry_after) {
  Fault f{.status = 403,
          .body = R"({"message":"You have exceeded a secondary rate limit. Please wait a few minutes before you )"
                  R"(try again.","documentation_url":"https://docs.github.com/rest/overview/rate-limits-for-the-)"
                  R"(rest-api#about-secondary-rate-limits"})"};
  // With 0 or less the header is left out, and only the message tells this limit from another 403.
  if (retry_after > 0) f.headers.emplace_back("Retry-After", std::to_string(retry_after));
  return f;
}

Fault TooManyRequests(int retry_after) {
  Fault f{.status = 429,
          .body = R"({"message":"API rate limit exceeded","documentation_url":"https://docs.github.com/rest/)"
                  R"(overview/rate-limits-for-the-rest-api"})"};
  // Unlike SecondaryRateLimit, this sends the header for every value, 0 included.
  f.headers.emplace_back("Retry-After", std::to_string(retry_after));
  return f;
}

// Without a body, a client can recognise the limit only by the headers: nothing remaining, and a
// reset time in epoch seconds.
Fault PrimaryLimitWithoutBody(int64_t reset_epoch) {
  Fault f{.status = 403, .empty_body = true};
  f.headers = {{"X-RateLimit-Limit", "5000"},
               {"X-RateLimit-Remaining", "0"},
               {"X-RateLimit-Used", "5000"},
               {"X-RateLimit-Reset", std::to_string(reset_epoch)},
               {"X-RateLimit-Resource", "core"}};
  return f;
}

Fault PullRequestHeadInvalid() {
  return Fault{.status = 422,
               .body = R"({"message":"Validation Failed","errors":[{"resource":"PullRequest","field":"head",)"
                       R"("code":"invalid"}],"documentation_url":"https://docs.github.com/rest/pulls/pulls#create-)"
                       R"(a-pull-request","status":"422"})"};
}

Fault NoCommitsBetween(std::string_view base, std::string_view head) {
  // Built as a JSON value so that branch names holding quotes or backslashes are escaped in the
  // message.
  json body = {
      {"message", "Validation Failed"},
      {"errors", json::array({{{"resource", "PullRequest"},
                               {"code", "custom"},
                               {"message", "No commits between " + std::string(base) + " and " + std::string(head)}}})},
      {"documentation_url", "https://docs.github.com/rest/pulls/pulls#create-a-pull-request"},
      {"status", "422"}};
  return Fault{.status = 422, .body = body.dump()};
}

Fault Redirect(int status, std::string location) {
  // The location is copied into the body first because it is moved into the header below. Every
  // status other than 301 gets the "Temporary Redirect" text.
  json body = {{"message", status == 301 ? "Moved Permanently" : "Temporary Redirect"},
               {"url", location},
               {"documentation_url", "https://docs.github.com/v3/#http-redirects"}};
  Fault f{.status = status, .body = body.dump()};
  f.headers.emplace_back("Location", std::move(location));
  return f;
}

// The one builder here that sets after_effect. Status and body are the caller's, so a 201 with a
// body cut off halfway can be made.
Fault AppliedButUnreadable(int status, std::string body) {
  return Fault{.status = status, .body = std::move(body), .after_effect = true};
}

}  // namespace github_answers

}  // namespace gw::fakes
