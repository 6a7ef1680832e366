/*
 * Makes GitHub REST calls with one installation's token and turns the JSON answers into plain
 * structs. A public call first checks the values it puts into the URL path, then builds its query
 * or body and goes through Call, which gets a token from TokenFor, sends through the shared
 * AppCore and passes a failure to the App-wide hold. CreateBlob walks the same steps by hand,
 * because its body is produced while it is sent. The token and the repository id come from one
 * exchange and are kept under mu_, so the id is read only after a token was obtained. Writing a
 * change runs from CreateBlob through CreateTree and CreateCommit to a branch ref, each step using
 * SHAs from the ones before.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "core/gocompat.hpp"
#include "github/client.hpp"
#include "github/internal/app_core.hpp"

namespace gw::github {

using detail::BoolField;
using detail::IntField;
using detail::ObjField;
using detail::StrField;

namespace {

// Standard Base64 as GitHub sends file contents: padded, CR and LF skipped.
Result<std::string> DecodeBase64Lines(std::string_view in) {
  // Gives the 6-bit value of a character, or -1 outside the alphabet. '=' also maps to -1, so the
  // loop below must deal with padding before it asks here.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r') clean += c;
  }
  // With the length a multiple of 4, the loop can read clean[i + k] without a bounds check. Empty
  // input passes and decodes to an empty string.
  if (clean.size() % 4 != 0) return Fail(Error::New("illegal base64 data: length is not a multiple of 4"));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding may stand only in the last group and only as its third or fourth character,
        // since one character alone carries 6 bits, too few for a byte.
        if (i + 4 != clean.size() || k < 2)
          return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i + k)));
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen, nothing but '=' may follow, so a group such as "QQ=A" is refused.
      if (pad > 0) return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i + k)));
      v[k] = val(c);
      if (v[k] < 0) return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i + k)));
    }
    // Four 6-bit values make 24 bits, which are three bytes. "TWFu" gives 19, 22, 5 and 46, so n
    // is 0x4D616E, the text "Man".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char((n >> 16) & 0xFF);
    // Each '=' takes one byte off the end of the group: "TQ==" has pad 2 and yields just "M".
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

}  // namespace

// ---- InstallationClient ------------------------------------------------------------

InstallationClient::InstallationClient(std::shared_ptr<const detail::AppCore> core, int64_t installation_id,
                                       std::string repository)
    : core_(std::move(core)), installation_id_(installation_id), repository_(std::move(repository)) {}

InstallationClient::~InstallationClient() = default;

// The lock is held during the exchange, so threads that arrive together on a new client wait for
// one token instead of asking for several. A failed exchange leaves token_ empty, and the next
// call tries again.
Result<std::string> InstallationClient::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!token_.empty()) return token_;
  AppClient app(core_);
  auto t = app.CreateInstallationToken(ctx, installation_id_, repository_);
  if (!t) return Fail(t.error());
  token_ = std::move(t->token);
  // Stored under the same lock as the token, so whoever has been given a token also finds the id
  // that came with it.
  repository_id_ = t->repository_id;
  return token_;
}

// Locks because another thread may be inside Token writing the id. Call this after Token has
// succeeded; before that the id has not been filled in from GitHub.
int64_t InstallationClient::RepositoryID() {
  std::lock_guard lock(mu_);
  return repository_id_;
}

// Marks a failure as having had no effect on GitHub, because the request of this step never left.
// It must not be used once a request may have been sent.
Error InstallationClient::NotSent(core::GitHubStep step, Error cause) {
  return core::NewGitHubFailure({core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, step}, std::move(cause));
}

// The checks run from cheapest to dearest. A cancelled context or a held installation ends the
// call before Token, so neither of them causes a token exchange.
Result<std::string> InstallationClient::TokenFor(const Context& ctx, core::GitHubStep step, std::string_view label) {
  if (Error e = ctx.Err()) return Fail(NotSent(step, Error::Wrap(label, e)));
  // Asks only about this installation's key, as the call that follows is made with its token. A
  // hold kept under kApp is not looked at here.
  if (auto held = core_->hold.Refuse(step, label, {installation_id_})) return Fail(*held);
  auto token = Token(ctx);
  // Whatever the exchange answered, it is not this call's answer.
  if (!token) return Fail(NotSent(step, token.error()));
  return token;
}

// Expects path and query already encoded, as the core sends them on unchanged. may_repeat false
// limits the request to one send.
Result<detail::Answer> InstallationClient::Call(const Context& ctx, core::GitHubStep step, std::string_view method,
                                                const std::string& path, const std::string& query,
                                                const std::optional<nlohmann::json>& body, bool may_repeat) {
  auto token = TokenFor(ctx, step, fmt::format("{} {}", method, path));
  if (!token) return Fail(token.error());
  // RepositoryID() has to be read after TokenFor, which fills it on first use. The core compares
  // it with the id in a redirect to the /repositories/{id} form.
  auto r = core_->Call(ctx, step, method, path, query, "Bearer " + *token, body, may_repeat, RepositoryID());
  // Keep acts only if the error names a wait. The hold belongs to the core, so it then also stops
  // other clients of the App that use this installation.
  if (!r) core_->hold.Keep(installation_id_, r.error());
  return r;
}

namespace {

// Builds the start of a repository path, "octo" and "site" giving "/repos/octo/site". Callers run
// it first, so a bad name fails before a token is fetched or anything is sent.
Result<std::string> RepoPrefix(std::string_view owner, std::string_view repo) {
  auto o = SafeSegment("repository owner", owner);
  if (!o) return Fail(o.error());
  auto n = SafeSegment("repository name", repo);
  if (!n) return Fail(n.error());
  return fmt::format("/repos/{}/{}", *o, *n);
}

// A missing field is no error here: it becomes "" or 0, and ObjField yields a null value that the
// nested reads accept. A pull request whose body is null therefore gets an empty body.
PullRequest ReadPull(const json::Value& j) {
  PullRequest pr;
  pr.number = IntField(j, "number");
  pr.html_url = StrField(j, "html_url");
  pr.url = StrField(j, "url");
  pr.state = StrField(j, "state");
  pr.head_ref = StrField(ObjField(j, "head"), "ref");
  pr.head_sha = StrField(ObjField(j, "head"), "sha");
  pr.base_ref = StrField(ObjField(j, "base"), "ref");
  pr.body = StrField(j, "body");
  return pr;
}

}  // namespace

Result<GitRef> InstallationClient::GetBranchRef(const Context& ctx, std::string_view owner, std::string_view repo,
                                                std::string_view branch) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  // SafePath is used rather than SafeSegment, the same check as for file paths, because a branch
  // name can have several parts, such as "feature/login".
  auto b = SafePath("branch name", branch);
  if (!b) return Fail(b.error());
  auto r = Call(ctx, core::GitHubStep::kGetRef, "GET", *prefix + "/git/ref/heads/" + *b, "", std::nullopt);
  if (!r) return Fail(r.error());
  return GitRef{StrField(*r, "ref"), StrField(ObjField(*r, "object"), "sha")};
}

Result<GitCommit> InstallationClient::GetCommit(const Context& ctx, std::string_view owner, std::string_view repo,
                                                std::string_view sha) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto s = SafeSHA("commit", sha);
  if (!s) return Fail(s.error());
  auto r = Call(ctx, core::GitHubStep::kGetCommit, "GET", *prefix + "/git/commits/" + *s, "", std::nullopt);
  if (!r) return Fail(r.error());
  GitCommit c;
  c.sha = StrField(*r, "sha");
  c.tree_sha = StrField(ObjField(*r, "tree"), "sha");
  c.message = StrField(*r, "message");
  c.committer_date = StrField(ObjField(*r, "committer"), "date");
  // This refers into the answer held by r, so r must stay alive while the parents are read.
  const auto& parents = ObjField(*r, "parents");
  // A root commit has an empty array and ends up with no parents. GitHub's order is kept, so the
  // first parent of a merge stays first.
  if (parents.kind == json::Kind::Array) {
    for (const auto& p : parents.items) c.parent_shas.push_back(StrField(p, "sha"));
  }
  return c;
}

Result<GitTree> InstallationClient::GetTree(const Context& ctx, std::string_view owner, std::string_view repo,
                                            std::string_view sha) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto s = SafeSHA("tree", sha);
  if (!s) return Fail(s.error());
  // The query is empty, so GitHub lists one level only, and a subdirectory appears as an entry of
  // type "tree" with its own SHA to read next.
  auto r = Call(ctx, core::GitHubStep::kGetTree, "GET", *prefix + "/git/trees/" + *s, "", std::nullopt);
  if (!r) return Fail(r.error());
  GitTree t;
  t.sha = StrField(*r, "sha");
  // Passed on to the caller, who must look at it before taking the entries as the complete list.
  t.truncated = BoolField(*r, "truncated");
  const auto& entries = ObjField(*r, "tree");
  if (entries.kind == json::Kind::Array) {
    for (const auto& e : entries.items) {
      t.entries.push_back({StrField(e, "path"), StrField(e, "mode"), StrField(e, "type"), StrField(e, "sha")});
    }
  }
  return t;
}

Result<RepositoryContent> InstallationClient::GetContents(const Context& ctx, std::string_view owner,
                                                          std::string_view repo, std::string_view path,
                                                          std::string_view ref) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto p = SafePath("file path", path);
  if (!p) return Fail(p.error());
  // Without a ref the parameter is left out, and GitHub reads from the default branch.
  std::string query = ref.empty() ? "" : "ref=" + EscapeQueryValue(ref);
  auto r = Call(ctx, core::GitHubStep::kGetContents, "GET", *prefix + "/contents/" + *p, query, std::nullopt);
  if (!r) return Fail(r.error());
  RepositoryContent c;
  // GitHub answers with an array when the path is a directory. Only the flag is set then, and the
  // listing itself is dropped.
  if (r->value.kind == json::Kind::Array) {
    c.is_directory = true;
    return c;
  }
  c.type = StrField(*r, "type");
  c.encoding = StrField(*r, "encoding");
  // Still in the encoding GitHub named; DecodeContent turns it into the file's bytes.
  c.content = StrField(*r, "content");
  c.sha = StrField(*r, "sha");
  c.name = StrField(*r, "name");
  c.path = StrField(*r, "path");
  return c;
}

// Check is_directory first: GetContents sets no encoding for a directory, so it would come back
// here as text and not as an error.
Result<std::string> DecodeContent(const RepositoryContent& content) {
  if (content.encoding == "base64") return DecodeBase64Lines(content.content);
  if (content.encoding.empty()) return content.content;
  if (content.encoding == "none") {
    return Fail(Error::New("unsupported content encoding: none (GitHub sends no inline content for large files)"));
  }
  return Fail(Error::New("unsupported content encoding: " + content.encoding));
}

namespace detail {

// Base64 needs no JSON escaping, so the text is put together as is.
BodyProducer Base64BlobBody(std::string_view content) {
  static constexpr std::string_view kHead = R"({"content":")";
  static constexpr std::string_view kTail = R"(","encoding":"base64"})";
  // Rounds up to whole groups of 3 bytes: 4 bytes need 2 groups, so 8 characters, and empty
  // content needs 0.
  const uint64_t encoded = (uint64_t(content.size()) + 2) / 3 * 4;
  BodyProducer p;
  // The size is known before anything is encoded and must equal what read delivers in total. For 4
  // bytes of content it is 12 + 8 + 22 = 42.
  p.size = kHead.size() + encoded + kTail.size();
  // Keeps no position of its own: the output depends only on the offset, so a body can be read
  // again from the start when a request is repeated. It returns 0 from the end onward.
  p.read = [content, encoded](uint64_t offset, std::span<char> out) -> size_t {
    size_t n = 0;
    std::string chunk;
    while (n < out.size()) {
      const uint64_t at = offset + n;
      const size_t room = out.size() - n;
      std::string_view part;
      if (at < kHead.size()) {
        part = kHead.substr(size_t(at));
      } else if (at < kHead.size() + encoded) {
        // Whole groups of 3 bytes become 4 characters, so any offset is reached
        // by encoding from the start of its group.
        const uint64_t q = at - kHead.size();
        // At offset 18, q is 6, so skip is 2 and encoding starts at byte 3 of the content, the
        // start of the second group.
        const size_t skip = size_t(q % 4);
        // Rounds up to enough groups to cover skip and the free room, so a read encodes no more
        // than it needs. With skip 2 and room 3 that is 2 groups. The input is cut in multiples of
        // 3, so padding can arise only at the end of the content.
        const size_t groups = (skip + room + 3) / 4;
        chunk.clear();
        gocompat::AppendBase64Std(chunk, content.substr(size_t(q / 4 * 3), groups * 3));
        part = std::string_view(chunk).substr(skip);
      } else if (at < kHead.size() + encoded + kTail.size()) {
        part = kTail.substr(size_t(at - kHead.size() - encoded));
      } else {
        break;
      }
      // The part is never empty here, so the loop moves forward on each pass, and it is cut so
      // that the copy stays inside out.
      part = part.substr(0, room);
      std::copy(part.begin(), part.end(), out.begin() + std::ptrdiff_t(n));
      n += part.size();
    }
    return n;
  };
  return p;
}

}  // namespace detail

Result<std::string> InstallationClient::CreateBlob(const Context& ctx, std::string_view owner, std::string_view repo,
                                                   std::string_view content) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  constexpr auto kStep = core::GitHubStep::kCreateBlob;
  auto token = TokenFor(ctx, kStep, fmt::format("POST {}/git/blobs", *prefix));
  if (!token) return Fail(token.error());
  // Repeating is allowed because a blob is named by its content: sending it twice gives the same
  // SHA. The producer only views content, which the caller keeps alive until this returns.
  auto r = core_->CallEncoded(ctx, kStep, "POST", *prefix + "/git/blobs", "", "Bearer " + *token, std::nullopt,
                              detail::Base64BlobBody(content), true, RepositoryID());
  if (!r) {
    core_->hold.Keep(installation_id_, r.error());
    return Fail(r.error());
  }
  return StrField(*r, "sha");
}

Result<std::string> InstallationClient::CreateTree(const Context& ctx, std::string_view owner, std::string_view repo,
                                                   std::string_view base_tree,
                                                   const std::vector<NewTreeEntry>& entries) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  // Created as an array up front, so that no entries are sent as [] and not as null.
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& e : entries) {
    tree.push_back({{"path", e.path}, {"mode", e.mode}, {"type", e.type}, {"sha", e.sha}});
  }
  nlohmann::json body = nlohmann::json::object();
  // With a base tree GitHub lays the entries over it; without one the new tree holds just these
  // entries.
  if (!base_tree.empty()) body["base_tree"] = std::string(base_tree);
  body["tree"] = std::move(tree);
  auto r = Call(ctx, core::GitHubStep::kCreateTree, "POST", *prefix + "/git/trees", "", body);
  if (!r) return Fail(r.error());
  return StrField(*r, "sha");
}

Result<std::string> InstallationClient::CreateCommit(const Context& ctx, std::string_view owner, std::string_view repo,
                                                     std::string_view message, std::string_view tree,
                                                     const std::vector<std::string>& parents) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  // No author or committer is sent, so GitHub fills them in. Empty parents make a root commit. The
  // commit is on no branch until CreateBranchRef or UpdateBranchRef points one at it.
  nlohmann::json body = {{"message", std::string(message)}, {"tree", std::string(tree)}, {"parents", parents}};
  auto r = Call(ctx, core::GitHubStep::kCreateCommit, "POST", *prefix + "/git/commits", "", body);
  if (!r) return Fail(r.error());
  return StrField(*r, "sha");
}

Status InstallationClient::CreateBranchRef(const Context& ctx, std::string_view owner, std::string_view repo,
                                           std::string_view branch, std::string_view sha) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto b = SafePath("branch name", branch);  // the same rule as for URLs, though it goes in the body
  if (!b) return Fail(b.error());
  // Uses the plain branch name and not *b, which is the form for a URL path. Creating takes the
  // full name, so "fix" becomes "refs/heads/fix".
  nlohmann::json body = {{"ref", "refs/heads/" + std::string(branch)}, {"sha", std::string(sha)}};
  auto r = Call(ctx, core::GitHubStep::kCreateRef, "POST", *prefix + "/git/refs", "", body);
  if (!r) return Fail(r.error());
  return {};
}

Status InstallationClient::UpdateBranchRef(const Context& ctx, std::string_view owner, std::string_view repo,
                                           std::string_view branch, std::string_view sha, bool force) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  auto b = SafePath("branch name", branch);
  if (!b) return Fail(b.error());
  // With force false GitHub refuses a move that is not a fast-forward, so commits already on the
  // branch are not dropped.
  nlohmann::json body = {{"sha", std::string(sha)}, {"force", force}};
  // A forced move repeated could undo a move made in between by someone else.
  auto r = Call(ctx, core::GitHubStep::kUpdateRef, "PATCH", *prefix + "/git/refs/heads/" + *b, "", body, !force);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<PullRequest>> InstallationClient::ListPullRequests(const Context& ctx, std::string_view owner,
                                                                      std::string_view repo, std::string_view state,
                                                                      std::string_view head, std::string_view base) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  std::string query;
  // Joins only the filters that are set: "open", no head and "main" give "state=open&base=main".
  // With none set the query stays empty.
  auto add = [&](std::string_view k, std::string_view v) {
    if (v.empty()) return;
    if (!query.empty()) query += '&';
    query += std::string(k) + "=" + EscapeQueryValue(v);
  };
  add("state", state);
  add("head", head);
  add("base", base);
  // Makes one request without a page parameter, so the result is GitHub's first page of matches.
  auto r = Call(ctx, core::GitHubStep::kListPulls, "GET", *prefix + "/pulls", query, std::nullopt);
  if (!r) return Fail(r.error());
  std::vector<PullRequest> out;
  if (r->value.kind == json::Kind::Array) {
    for (const auto& p : r->value.items) out.push_back(ReadPull(p));
  }
  return out;
}

Result<PullRequest> InstallationClient::CreatePullRequest(const Context& ctx, std::string_view owner,
                                                          std::string_view repo, const NewPullRequest& pr) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  nlohmann::json body = {{"title", pr.title},
                         {"head", pr.head},
                         {"base", pr.base},
                         {"body", pr.body},
                         {"maintainer_can_modify", pr.maintainer_can_modify}};
  auto r = Call(ctx, core::GitHubStep::kCreatePull, "POST", *prefix + "/pulls", "", body);
  if (!r) return Fail(r.error());
  return ReadPull(*r);
}

Result<PullRequest> InstallationClient::GetPullRequest(const Context& ctx, std::string_view owner,
                                                       std::string_view repo, int64_t number) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  // IntField reads a missing number as 0, so a pull request read without one is stopped here and
  // not sent as /pulls/0.
  if (number <= 0) return Fail(Error::Detail(ErrInvalidURLValue(), "pull request number must be positive"));
  auto r = Call(ctx, core::GitHubStep::kGetPull, "GET", fmt::format("{}/pulls/{}", *prefix, number), "", std::nullopt);
  if (!r) return Fail(r.error());
  return ReadPull(*r);
}

Result<PullRequest> InstallationClient::EditPullRequestBody(const Context& ctx, std::string_view owner,
                                                            std::string_view repo, int64_t number,
                                                            std::string_view body) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  if (number <= 0) return Fail(Error::Detail(ErrInvalidURLValue(), "pull request number must be positive"));
  // Only the body is in the request, so title, state and base stay as they are. An empty body
  // clears the description.
  nlohmann::json req = {{"body", std::string(body)}};
  auto r = Call(ctx, core::GitHubStep::kUpdatePull, "PATCH", fmt::format("{}/pulls/{}", *prefix, number), "", req);
  if (!r) return Fail(r.error());
  return ReadPull(*r);
}

Status InstallationClient::CreateCheckRun(const Context& ctx, std::string_view owner, std::string_view repo,
                                          const NewCheckRun& run) {
  auto prefix = RepoPrefix(owner, repo);
  if (!prefix) return Fail(prefix.error());
  nlohmann::json body = {{"name", run.name}, {"head_sha", run.head_sha}};
  // Optional fields are left out when empty, because "" is not a status, conclusion or time GitHub
  // accepts. Setting a conclusion makes GitHub treat the run as completed.
  if (!run.external_id.empty()) body["external_id"] = run.external_id;
  if (!run.status.empty()) body["status"] = run.status;
  if (!run.conclusion.empty()) body["conclusion"] = run.conclusion;
  if (!run.completed_at.empty()) body["completed_at"] = run.completed_at;
  body["output"] = {{"title", run.output_title}, {"summary", run.output_summary}};
  auto r = Call(ctx, core::GitHubStep::kCreateCheckRun, "POST", *prefix + "/check-runs", "", body);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace gw::github
