/*
 * Holds the in-memory git store behind the fake GitHub: repositories looked up by case-insensitive
 * name, objects kept under their SHA-1, refs that name commits, and pull requests. PutTree and
 * PutCommit hash the byte form that git itself hashes, so the SHAs follow from the content.
 * Flatten and BuildTree turn a nested tree into a map of full paths and back, which lets a caller
 * edit a tree as a flat list. IsAncestor and MergeBase answer history questions by walking commit
 * parents. No method here takes a lock, so callers must guard the shared state themselves.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "core/gocompat.hpp"
#include "support/fake_github_internal.hpp"

namespace gw::fakes {

namespace detail {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold
  // for bytes from 0x80 up.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never rescans its output, so "%2525" becomes "%25". "%2F" gives 2 * 16 +
// 15 = 47, a slash. A percent sign without two hex digits after it is kept as it stands. Only
// query strings should set plus_is_space, since a plus in a path is a plain plus.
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

// Gives one part more than there are separators, so empty parts are kept: "a//b" yields "a", ""
// and "b", and an empty input yields one empty string. Callers may rely on at least one element.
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

// Starts at index from, so a caller can skip the leading segments of a route. The result is empty
// when from is at or past the end.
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
  // EVP_Digest sets len to the digest's real length, 20 bytes for SHA-1, so the hex text has 40
  // characters, the length IsHexSHA expects.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return gocompat::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Maps the URL alphabet to the standard one and adds the padding the strict decoder needs: "-_8"
// becomes "+/8=" and decodes to the bytes FB FF. On failure ok is false and the result is empty,
// so ok must be read to tell that from an empty input.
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
  // Input that brings its own padding is refused, because the unpadded form is the one accepted
  // here.
  ok = r.has_value() && in.find('=') == std::string_view::npos;
  return ok ? *r : std::string();
}

// GitHub's transfer form of file contents: Base64 in lines of 60 with a line feed after each.
std::string WrappedBase64(std::string_view bytes) {
  std::string b = gocompat::EncodeBase64Std(bytes);
  std::string out;
  // The last, shorter line gets its line feed too: 46 bytes encode to 64 characters, sent as lines
  // of 60 and 4. Empty contents give an empty string with no line feed.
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
  // Reading bytes as unsigned keeps UTF-8 names valid; as signed chars their high bytes would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : ref) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  }
  // These rules hold for each component, not just the whole name: "a/.b" and "x.lock/y" are both
  // refused.
  for (const auto& comp : Split(ref, '/')) {
    if (comp.empty() || comp.front() == '.') return false;
    if (comp.size() >= 5 && comp.substr(comp.size() - 5) == ".lock") return false;
  }
  return true;
}

}  // namespace detail

using namespace detail;

// ---- git model ----

Repo& FakeGitHub::State::RepoRef(std::string_view full_name) {
  std::string key = Lower(full_name);
  auto it = repos.find(key);
  if (it != repos.end()) return it->second;
  auto slash = full_name.find('/');
  if (slash == std::string_view::npos) throw std::invalid_argument("repository must be owner/repo");
  Repo r;
  r.full_name = std::string(full_name);
  r.owner = std::string(full_name.substr(0, slash));
  r.name = std::string(full_name.substr(slash + 1));
  r.id = next_repo_id++;
  return repos.emplace(key, std::move(r)).first->second;
}

Repo* FakeGitHub::State::FindRepo(std::string_view owner, std::string_view name) {
  auto it = repos.find(Lower(std::string(owner) + "/" + std::string(name)));
  return it == repos.end() ? nullptr : &it->second;
}

const Repo* FakeGitHub::State::FindRepoConst(std::string_view full_name) const {
  auto it = repos.find(Lower(full_name));
  return it == repos.end() ? nullptr : &it->second;
}

// Storing the same content twice is harmless: emplace keeps the object already there, and the same
// SHA comes back.
std::string FakeGitHub::State::PutBlob(Repo& r, std::string_view content) {
  std::string sha = BlobSHA(content);
  Object o;
  o.type = "blob";
  o.blob = std::string(content);
  r.objects.emplace(sha, std::move(o));
  return sha;
}

std::string FakeGitHub::State::PutTree(Repo& r, std::vector<TreeEnt> entries) {
  // Git sorts a directory as if its name ended in a slash. A directory "foo" therefore comes after
  // a file "foo-bar", since '-' sorts before '/'. Plain name order would give such trees a
  // different SHA.
  auto key = [](const TreeEnt& e) { return e.type == "tree" ? e.name + "/" : e.name; };
  std::sort(entries.begin(), entries.end(), [&](const TreeEnt& a, const TreeEnt& b) { return key(a) < key(b); });
  std::string payload;
  for (const auto& e : entries) {
    std::string mode = e.mode;
    // Git hashes the directory mode without its leading zero, while the stored entry keeps the
    // six-digit form that the API returns.
    if (mode == "040000") mode = "40000";
    payload += mode + " " + e.name + '\0';
    // The hash covers the 20 raw bytes of the entry's SHA, not its hex text. The decode result is
    // used unchecked, so each entry must carry valid hex.
    payload += *gocompat::HexDecode(e.sha);
  }
  std::string sha = Sha1Hex("tree " + std::to_string(payload.size()) + '\0' + payload);
  Object o;
  o.type = "tree";
  o.tree = std::move(entries);
  r.objects.emplace(sha, std::move(o));
  return sha;
}

std::string FakeGitHub::State::PutCommit(Repo& r, const std::string& tree, const std::vector<std::string>& parents,
                                         const std::string& message) {
  std::string payload = "tree " + tree + "\n";
  for (const auto& p : parents) payload += "parent " + p + "\n";
  // Dated by the clock, one second apart at least, so that no two commits are one.
  const int64_t at =
      std::max(commit_clock, std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count());
  // The next commit gets at least this second. Two commits made while the clock reads 1000 are
  // dated 1000 and 1001, so even with the same tree, parents and message their SHAs differ.
  commit_clock = at + 1;
  std::string stamp = std::to_string(at) + " +0000";
  payload += "author Fake Author <fake@example.com> " + stamp + "\n";
  payload += "committer Fake Author <fake@example.com> " + stamp + "\n\n" + message;
  std::string sha = Sha1Hex("commit " + std::to_string(payload.size()) + '\0' + payload);
  Object o;
  o.type = "commit";
  o.commit = CommitInfo{sha, tree, parents, message, at};
  r.objects.emplace(sha, std::move(o));
  return sha;
}

// An object of another type counts as absent, so callers can check existence and kind in one test.
// The lookup lowercases the SHA because keys are stored as lowercase hex.
const Object* FakeGitHub::State::Obj(const Repo& r, std::string_view sha, std::string_view type) {
  auto it = r.objects.find(Lower(sha));
  if (it == r.objects.end() || it->second.type != type) return nullptr;
  return &it->second;
}

// Adds the leaves below a tree to out, each renamed to its full path. Directories get no entry of
// their own, so an empty one is lost. An unknown tree adds nothing, and paths already in out are
// overwritten.
void FakeGitHub::State::Flatten(const Repo& r, const std::string& tree_sha, const std::string& prefix,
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

// Reverses Flatten by grouping paths on their first component: "README", "src/a.c" and "src/b.c"
// become one leaf and one subtree "src" built from "a.c" and "b.c". Subtrees are stored first
// because the parent's payload needs their SHAs.
std::string FakeGitHub::State::BuildTree(Repo& r, const std::map<std::string, TreeEnt>& flat) {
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

std::string FakeGitHub::State::CommitFlat(Repo& r, const std::map<std::string, TreeEnt>& flat,
                                          const std::vector<std::string>& parents, std::string_view message) {
  std::string tree = BuildTree(r, flat);
  return PutCommit(r, tree, parents, std::string(message));
}

// Follows only first parents from head until it meets a commit that base reaches. With main A-B-C
// and a branch B-D-E it tries E, then D, and returns B. It also stops at a root commit, so
// unrelated histories return a commit base does not hold; callers that care must test the result
// with IsAncestor.
std::string FakeGitHub::State::MergeBase(const Repo& r, const std::string& head, const std::string& base) const {
  std::string at = head;
  while (const Object* c = Obj(r, at, "commit")) {
    if (IsAncestor(r, at, base) || c->commit.parents.empty()) break;
    at = c->commit.parents.front();
  }
  return at;
}

// Walks every parent of a commit with an explicit stack. A commit counts as its own ancestor,
// which lets an update of a ref to its current commit pass as a fast forward.
bool FakeGitHub::State::IsAncestor(const Repo& r, const std::string& ancestor, const std::string& of) const {
  std::set<std::string> seen;
  std::vector<std::string> stack{of};
  while (!stack.empty()) {
    std::string s = stack.back();
    stack.pop_back();
    if (s == ancestor) return true;
    // History that forks and merges reaches the same commit along several paths; the set makes
    // sure its parents are pushed once.
    if (!seen.insert(s).second) continue;
    const Object* c = Obj(r, s, "commit");
    if (!c) continue;
    for (const auto& p : c->commit.parents) stack.push_back(p);
  }
  return false;
}

// An empty ref means the default branch: main, then master, then the first ref there is. Otherwise
// a full SHA of a stored commit wins, then a branch, a tag and last a complete ref name.
std::optional<std::string> FakeGitHub::State::ResolveRef(const Repo& r, const std::string& ref) const {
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

// The branch is the source of truth while it exists. After its deletion the pull request falls
// back on the SHA last stored in it.
std::string FakeGitHub::State::HeadSHA(const Repo& r, const PullState& p) const {
  auto it = r.refs.find("refs/heads/" + p.info.head_ref);
  return it == r.refs.end() ? p.info.head_sha : it->second;
}

json FakeGitHub::State::PullJSON(const Repo& r, PullState& p) {
  // Rendering also saves the current head, which is why the pull request is not const. HeadSHA
  // reports this saved value once the branch is gone.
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

// Performs no checks of its own; CreatePull makes them before calling. Numbers are positions plus
// one, so the first pull request is number 1 at index 0, and pulls must never be reordered or
// shortened.
int64_t FakeGitHub::State::AddPull(Repo& r, const std::string& head, const std::string& base, const std::string& title,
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
  // The count comes first because operator[] on a missing branch would insert a ref with an empty
  // SHA.
  p.info.head_sha = r.refs.count("refs/heads/" + head) ? r.refs["refs/heads/" + head] : "";
  // The index holds positions, taken before the push_back below so that the size is the new
  // element's place.
  r.pulls_by_head[head].push_back(r.pulls.size());
  r.pulls.push_back(std::move(p));
  return r.pulls.back().info.number;
}

}  // namespace gw::fakes
