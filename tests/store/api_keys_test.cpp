/*
 * Checks how the store keeps repositories, API keys and the grants that tie a key to a repository.
 * Each test writes through the store's upserts, then reads back through its load calls, or through
 * a raw connection to the same database path when a column's exact stored form matters. A grant
 * refers to the ids of a key and a repository, so both must be stored before it. Times come from
 * the fixture's clock, which moves only when a test moves it, so expected timestamps can be
 * computed exactly.
 */
#include "core/gocompat.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace gw::store {
namespace {

using testing::Millis;
using testing::RawDB;
using testing::StoreTest;

class APIKeysTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run before Open(), and S() dereferences store_, so no test may use it
    // before both have finished.
    StoreTest::SetUp();
    Open();
  }
  Store& S() { return *store_; }

  // Builds a record that passes the upsert's checks with no expiry, no revocation and the default
  // pepper version, so a test sets only the fields it is about.
  auth::APIKeyRecord Key(std::string key_id = "0123456789abcdef") {
    auth::APIKeyRecord k;
    k.key_id = std::move(key_id);
    k.display_name = "runner";
    k.secret_digest = std::string(64, 'd');
    return k;
  }
};

// Empty tables are a success holding an empty list, not an error, so a caller can tell "nothing
// stored" from "could not load".
TEST_F(APIKeysTest, LoadsOnEmptyTables) {
  auto keys = S().LoadAPIKeys(ctx_);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_TRUE(keys->empty());
  auto repos = S().LoadRepositories(ctx_);
  ASSERT_TRUE(repos);
  EXPECT_TRUE(repos->empty());
  auto grants = S().LoadAPIKeyRepositoryGrants(ctx_);
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants->empty());
}

// The name is trimmed and then split at its first slash: "a/b/c" gives owner "a" and name "b/c".
// Without a slash the row is still stored, with both parts empty.
TEST_F(APIKeysTest, RepositoryUpsertSplitsAndKeepsRow) {
  struct Case {
    std::string full_name, owner, name;
  } cases[] = {
      {"  octo/repo  ", "octo", "repo"},
      {"a/b/c", "a", "b/c"},
      {"noslash", "", ""},
  };
  RawDB raw(db_path_);
  for (const auto& c : cases) {
    // An id of 0 leaves the choice of id to the store.
    auto r = S().UpsertRepository(ctx_, {0, c.full_name});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_GT(r->id, 0);
    // The row holds the trimmed name, so the query below would find nothing for "  octo/repo  " if
    // it used the name as given.
    std::string trimmed(gocompat::TrimSpace(c.full_name));
    EXPECT_EQ(r->full_name, trimmed);
    auto row =
        raw.Query("SELECT owner, name, default_branch, active FROM repositories WHERE full_name = '" + trimmed + "'");
    ASSERT_EQ(row.size(), 1u);
    // The upsert is given neither of the last two columns: default_branch is stored as empty text
    // rather than NULL, and active as 1.
    EXPECT_EQ(row[0], (std::vector<testing::Cell>{c.owner, c.name, "", "1"})) << c.full_name;
  }

  // The loop above already stored "octo/repo" at this same clock reading, so both upserts here
  // update an existing row. After the 5000 ms step, created_at_ms must stay put while
  // updated_at_ms moves to created + 5000.
  int64_t created = clock_.ms->load();
  auto first = S().UpsertRepository(ctx_, {0, "octo/repo"});
  clock_.Advance(5000);
  auto again = S().UpsertRepository(ctx_, {0, "octo/repo"});
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->id, first->id);
  auto times = raw.Query("SELECT created_at_ms, updated_at_ms FROM repositories WHERE full_name = 'octo/repo'");
  EXPECT_EQ(times[0][0], std::to_string(created));
  EXPECT_EQ(times[0][1], std::to_string(created + 5000));

  // A nonzero id given with a new name becomes the id of the row.
  auto chosen = S().UpsertRepository(ctx_, {77, "chosen/id"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, 77);

  auto blank = S().UpsertRepository(ctx_, {0, "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "repository full_name is required");

  // Inactive rows are not loaded.
  raw.Exec("UPDATE repositories SET active = 0 WHERE full_name = 'noslash'");
  auto repos = S().LoadRepositories(ctx_);
  ASSERT_TRUE(repos);
  // Four names were stored and "noslash" is now inactive, which leaves "octo/repo", "a/b/c" and
  // "chosen/id". The blank name was refused and adds no row.
  EXPECT_EQ(repos->size(), 3u);
  for (const auto& r : *repos) EXPECT_NE(r.full_name, "noslash");
}

// Follows one key through two upserts. The padded id of the first trims to the id of the second,
// so the second must replace the row's fields instead of adding a row.
TEST_F(APIKeysTest, KeyUpsert) {
  auto k = Key("  0123456789abcdef ");
  k.display_name = "  label ";
  k.expires_at = Millis(1'900'000'000'000);
  auto stored = S().UpsertAPIKey(ctx_, k);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_GT(stored->id, 0);
  EXPECT_EQ(stored->key_id, "0123456789abcdef");
  EXPECT_EQ(stored->display_name, "label");
  EXPECT_EQ(stored->pepper_version, 1);  // 0 stored as 1

  auto replaced = Key();
  replaced.display_name = "renamed";
  replaced.secret_digest = std::string(64, 'e');
  // Only 0 is turned into 1; a negative version is stored as given.
  replaced.pepper_version = -2;
  replaced.revoked_at = Millis(1'800'000'000'123);
  auto second = S().UpsertAPIKey(ctx_, replaced);
  ASSERT_TRUE(second) << second.error().Message();
  // The row is found by key_id, so its numeric id survives the replacement and grants that refer
  // to it stay valid.
  EXPECT_EQ(second->id, stored->id);
  EXPECT_EQ(second->pepper_version, -2);

  auto keys = S().LoadAPIKeys(ctx_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  const auto& got = (*keys)[0];
  EXPECT_EQ(got.id, stored->id);
  EXPECT_EQ(got.display_name, "renamed");
  EXPECT_EQ(got.secret_digest, std::string(64, 'e'));
  EXPECT_EQ(got.pepper_version, -2);
  EXPECT_EQ(got.revoked_at, Millis(1'800'000'000'123));
  EXPECT_EQ(got.expires_at, core::UTCTime{});  // replaced by the second upsert's (unset) expiry

  struct Bad {
    auth::APIKeyRecord key;
    std::string message;
  } bad[] = {
      {[] {
         auth::APIKeyRecord k;
         k.key_id = " ";
         k.secret_digest = "d";
         return k;
       }(),
       "api key key_id is required"},
      {[] {
         auth::APIKeyRecord k;
         k.key_id = "fresh";
         // The key id is good here, so the refusal can only come from the digest, which counts as
         // missing when it is all white space.
         k.secret_digest = "  ";
         return k;
       }(),
       "api key secret_digest is required"},
  };
  for (const auto& b : bad) {
    auto r = S().UpsertAPIKey(ctx_, b.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.message);
  }
  EXPECT_EQ(S().LoadAPIKeys(ctx_)->size(), 1u);  // nothing written
}

// Revocation is the one field here that an upsert without a value does not clear: the digest is
// replaced, but the stored revoked_at stays. Otherwise issuing a new secret would bring a revoked
// key back to life.
TEST_F(APIKeysTest, ReissuingAKeyKeepsItsRevocation) {
  auto revoked = Key();
  revoked.revoked_at = Millis(1'700'000'000'500);
  ASSERT_TRUE(S().UpsertAPIKey(ctx_, revoked));

  auto reissue = Key();
  reissue.secret_digest = std::string(64, 'f');
  auto r = S().UpsertAPIKey(ctx_, reissue);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->revoked_at, Millis(1'700'000'000'500));  // reported as stored

  auto keys = S().LoadAPIKeys(ctx_);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].secret_digest, std::string(64, 'f'));
  EXPECT_EQ((*keys)[0].revoked_at, Millis(1'700'000'000'500));

  // An unrevoked key can still be revoked by an upsert.
  auto other = Key("fedcba9876543210");
  ASSERT_TRUE(S().UpsertAPIKey(ctx_, other));
  other.revoked_at = Millis(1'700'000'000'900);
  ASSERT_TRUE(S().UpsertAPIKey(ctx_, other));
  auto after = S().LoadAPIKeys(ctx_);
  ASSERT_TRUE(after);
  // The table now holds both keys, so the second one is picked out by its key_id and not by
  // position.
  for (const auto& k : *after) {
    if (k.key_id == "fedcba9876543210") {
      EXPECT_EQ(k.revoked_at, Millis(1'700'000'000'900));
    }
  }
}

// A grant is identified by its key and repository together. A second upsert for the same pair
// replaces the branches and the flag.
TEST_F(APIKeysTest, GrantUpsertAndLoad) {
  auto key = S().UpsertAPIKey(ctx_, Key());
  auto repo = S().UpsertRepository(ctx_, {0, "octo/repo"});
  ASSERT_TRUE(key && repo);

  // With no branches given, the column holds an empty JSON array rather than NULL.
  ASSERT_TRUE(S().UpsertAPIKeyRepositoryGrant(ctx_, {key->id, repo->id, {}, true}));
  RawDB raw(db_path_);
  EXPECT_EQ(*raw.One("SELECT allowed_branches_json FROM api_key_repository_grants"), "[]");

  ASSERT_TRUE(S().UpsertAPIKeyRepositoryGrant(ctx_, {key->id, repo->id, {"main", "gw/*"}, false}));
  EXPECT_EQ(*raw.One("SELECT count(*) FROM api_key_repository_grants"), "1");
  EXPECT_EQ(*raw.One("SELECT allowed_branches_json FROM api_key_repository_grants"), R"(["main","gw/*"])");
  auto grants = S().LoadAPIKeyRepositoryGrants(ctx_);
  ASSERT_TRUE(grants) << grants.error().Message();
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0], (auth::RepositoryGrant{key->id, repo->id, {"main", "gw/*"}, false}));

  struct Bad {
    auth::RepositoryGrant grant;
    // Only the start of the message is compared, because the branch check adds its own detail
    // after the prefix.
    std::string prefix;
  } bad[] = {
      {{0, repo->id, {}, true}, "api key grant api_key_id is required"},
      {{key->id, 0, {}, true}, "api key grant repository_id is required"},
      {{key->id, repo->id, {"main", "  "}, true}, "validate allowed branches: "},
      {{key->id, 999, {}, true}, "upsert api key repository grant: FOREIGN KEY constraint failed"},
  };
  for (const auto& b : bad) {
    auto r = S().UpsertAPIKeyRepositoryGrant(ctx_, b.grant);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with the prefix".
    EXPECT_EQ(r.error().Message().rfind(b.prefix, 0), 0u) << r.error().Message();
  }
  // The third refused grant names the same pair as the stored one, so this also shows that a
  // refusal does not overwrite half a row.
  EXPECT_EQ(*raw.One("SELECT allowed_branches_json FROM api_key_repository_grants"), R"(["main","gw/*"])");
}

// One unreadable row makes the load fail as a whole, though the grant for the first repository is
// good. Leaving the bad row out silently would hide a lost grant.
TEST_F(APIKeysTest, UndecodableGrantFailsTheWholeLoad) {
  auto key = S().UpsertAPIKey(ctx_, Key());
  auto r1 = S().UpsertRepository(ctx_, {0, "octo/one"});
  auto r2 = S().UpsertRepository(ctx_, {0, "octo/two"});
  ASSERT_TRUE(S().UpsertAPIKeyRepositoryGrant(ctx_, {key->id, r1->id, {"main"}, true}));
  ASSERT_TRUE(S().UpsertAPIKeyRepositoryGrant(ctx_, {key->id, r2->id, {"main"}, true}));
  RawDB raw(db_path_);
  // The cases break a row in three ways: JSON that is no array, an array of non-strings, and a
  // flag of 2, which is neither 0 nor 1.
  struct Case {
    std::string json;
    std::string can_submit;
    std::string prefix;
  } cases[] = {
      {R"({"not":"array"})", "1",
       "decode allowed_branches_json for api_key_id=" + std::to_string(key->id) +
           " repository_id=" + std::to_string(r2->id) + ": "},
      {"[1,2]", "1", "decode allowed_branches_json for api_key_id="},
      {"[\"main\"]", "2", "scan api key repository grant: "},
  };
  for (const auto& c : cases) {
    // Raw SQL is needed because the upsert encodes the branch list itself. Both columns are
    // rewritten for each case, so the damage from one case does not leak into the next.
    raw.Exec("UPDATE api_key_repository_grants SET allowed_branches_json = '" + c.json +
             "', can_submit_intent = " + c.can_submit + " WHERE repository_id = " + std::to_string(r2->id));
    auto grants = S().LoadAPIKeyRepositoryGrants(ctx_);
    ASSERT_FALSE(grants) << c.json;
    EXPECT_EQ(grants.error().Message().rfind(c.prefix, 0), 0u) << grants.error().Message();
  }
}

// The empty grant and repository would be refused for their missing fields, so getting the
// cancellation error shows that the context is checked before the arguments.
TEST_F(APIKeysTest, ContextFirst) {
  auto c = testing::Cancelled();
  EXPECT_TRUE(S().LoadRepositories(c).error() == ErrContextCanceled());
  EXPECT_TRUE(S().LoadAPIKeyRepositoryGrants(c).error() == ErrContextCanceled());
  EXPECT_TRUE(S().UpsertAPIKeyRepositoryGrant(c, {}).error() == ErrContextCanceled());
  EXPECT_TRUE(S().UpsertRepository(c, {}).error() == ErrContextCanceled());
}

}  // namespace
}  // namespace gw::store
