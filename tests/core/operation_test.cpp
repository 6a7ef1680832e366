#include "core/operation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/types.hpp"
#include "core/validator.hpp"

namespace gw::core {
namespace {

// An operation is made from a text or a kind only on purpose, and is compared
// with a text only through Text().
static_assert(!std::is_convertible_v<std::string, IntentOperation>);
static_assert(!std::is_convertible_v<std::string_view, IntentOperation>);
static_assert(!std::is_convertible_v<const char*, IntentOperation>);
static_assert(!std::is_convertible_v<Operation, IntentOperation>);
template <typename Text>
concept ComparedWith = requires(const IntentOperation& o, const Text& text) {
  o == text;
};
static_assert(!ComparedWith<std::string_view> && !ComparedWith<std::string> && !ComparedWith<char[6]>);

TEST(Operation, EveryKindRoundTrips) {
  std::set<std::string_view> texts;
  for (Operation op : kOperations) {
    const std::string_view text = ToText(op);
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_EQ(OperationFromText(text), op) << text;
    EXPECT_EQ(OperationFromFoldedText(text), op) << text;
    const IntentOperation held(op);
    EXPECT_EQ(held.Text(), text);
    EXPECT_EQ(held.Kind(), op);
    EXPECT_EQ(held, IntentOperation(std::string(text)));
  }
  EXPECT_EQ(texts, (std::set<std::string_view>{"write", "write_set", "update_gateway_pr_write_set"}));
}

TEST(Operation, ExactAndFoldedReading) {
  struct Case {
    std::string text;
    std::optional<Operation> exact, folded;
  };
  const Case cases[] = {
      {"write", Operation::kWrite, Operation::kWrite},
      {"Write", std::nullopt, Operation::kWrite},
      {" write_set\t", std::nullopt, Operation::kWriteSet},
      {"UPDATE_GATEWAY_PR_WRITE_SET", std::nullopt, Operation::kUpdateGatewayPRWriteSet},
      {"write_\u017fet", std::nullopt, Operation::kWriteSet},  // long s folds to s
      {"write-set", std::nullopt, std::nullopt},
      {"writes", std::nullopt, std::nullopt},
      {"\u200bwrite", std::nullopt, std::nullopt},  // zero-width space is not white space
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OperationFromText(c.text), c.exact) << c.text;
    EXPECT_EQ(OperationFromFoldedText(c.text), c.folded) << c.text;
    // An intent keeps the text as set and reads its kind by folding.
    const IntentOperation held(c.text);
    EXPECT_EQ(held.Text(), c.text);
    EXPECT_EQ(held.Kind(), c.folded) << c.text;
  }
}

TEST(Operation, ParsedIntentHoldsTheLowerCaseName) {
  // The parser lower-cases and then matches exactly, so a text that only folds to
  // a name (the long s) is refused although a stored record holding it is read as
  // that kind.
  const std::string unsupported =
      "invalid intent: operation not supported; only write, write_set, and update_gateway_pr_write_set are allowed";
  struct Case {
    std::string operation;
    std::optional<Operation> kind;  // nullopt: refused as unsupported
  };
  const Case cases[] = {
      {"update_gateway_pr_write_set", Operation::kUpdateGatewayPRWriteSet},
      {" Update_Gateway_PR_Write_Set\\t", Operation::kUpdateGatewayPRWriteSet},  // an escaped tab
      {"update_gateway_pr_write_\u017fet", std::nullopt},
      {"update-gateway-pr-write-set", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string body =
        "{\"target_repo\":\"acme/widgets\",\"operation\":\"" + c.operation +
        "\",\"parent_pr_number\":7,\"expected_parent_head_commit\":\"" + std::string(40, 'a') +
        "\",\"changes\":[{\"file_path\":\"a.md\",\"source_state\":\"absent\",\"payload\":\"YQ==\"}]}";
    auto got = ParseAndValidate(body);
    if (!c.kind) {
      ASSERT_FALSE(got.has_value()) << c.operation;
      EXPECT_EQ(got.error().Message(), unsupported) << c.operation;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.operation << ": " << got.error().Message();
    EXPECT_EQ(got->operation.Kind(), c.kind) << c.operation;
    EXPECT_EQ(got->operation.Text(), ToText(*c.kind)) << c.operation;
  }
}

TEST(Operation, TextOutsideTheSetRoundTripsThroughJSON) {
  StructuredIntent in;
  in.operation = IntentOperation(" Delete ");
  auto back = StructuredIntentFromJSON(ToJSON(in));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->operation.Text(), " Delete ");
  EXPECT_EQ(back->operation.Kind(), std::nullopt);
  EXPECT_EQ(*back, in);
}

}  // namespace
}  // namespace gw::core
