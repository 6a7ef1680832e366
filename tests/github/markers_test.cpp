/*
 * Checks the functions that decide, from the text of a pull request's body, whether the gateway
 * wrote it and whether it carries the evidence of a given request. Whole bodies run through an
 * ownership table first, then the product name and the creator marker are tried singly. The
 * evidence test pairs similar bodies with a request whose operation, expected head and two hashes
 * narrow what counts. Nothing but strings goes in, so no fake GitHub is needed.
 */
#include "github/internal/markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::github {
namespace {

// The rows show two separate ways to be owned: the guard result heading with a guard line, or a
// card or admission heading with a creator marker and the operation in backticks. Either is
// enough.
TEST(OwnershipTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    bool owned;
  };
  // Many rows differ from a neighbour in one element. `Corvane v1.3` fails as a guard line because
  // the older line is written without the v, yet the next row passes on its card, marker and
  // `write` alone.
  const std::vector<Case> cases = {
      {"guard result, new product line", "### Gateway Guard Result\n# Guarded by Velmora v1.3\n", true},
      {"guard result, older product line", "Gateway Guard Result\nGuarded by Corvane 1.3\nCorvane", true},
      {"older line with a v", "Gateway Guard Result\nGuarded by Corvane v1.3\n", false},
      {"older line with a v, card rule holds",
       "Gateway Guard Result\nGuarded by Corvane v1.3\nCorvane Evidence Card\nCreated by: Corvane\n`write`", true},
      {"guard line without the result heading", "Guarded by Velmora v1.3", false},
      {"card, structured marker, write_set", "# Velmora Evidence Card\nCreated by: `Velmora`\n- Operation: `write_set`",
       true},
      {"card and marker without operation", "# Velmora Evidence Card\nCreated by: `Velmora`\n- Operation: write_set",
       false},
      {"admission heading, bold label", "Corvane Admission: ok\n**Created by**: Corvane\n`write`", true},
      {"co-signed label", "Velmora Evidence Card\nCo-signed by: `Corvane`\n`write`", true},
      {"card without structured marker", "Velmora Evidence Card\n`write`", false},
      {"no product name at all", "Gateway Guard Result\nEvidence Card\nCreated by: someone `write`", false},
      {"case matters", "gateway guard result\nguarded by velmora v1.3", false},
      {"blank", "  \n\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PullRequestHasGatewayOwnership(c.body), c.owned) << c.name;
}

// Twelve is three labels times two product names times two spellings, with and without backticks.
TEST(OwnershipTest, StructuredMarkersAllTwelve) {
  for (std::string label : {"Created by: ", "**Created by**: ", "Co-signed by: "}) {
    for (std::string name : {"Velmora", "Corvane"}) {
      // The text around the marker shows that it is found inside a longer line.
      EXPECT_TRUE(PullRequestHasStructuredGatewayOwnershipMarker("x " + label + name + " y")) << label << name;
      EXPECT_TRUE(PullRequestHasStructuredGatewayOwnershipMarker(label + "`" + name + "`")) << label << name;
    }
  }
  // The blank after the colon and the capital letter both belong to the marker.
  EXPECT_FALSE(PullRequestHasStructuredGatewayOwnershipMarker("Created by:Velmora"));
  EXPECT_FALSE(PullRequestHasStructuredGatewayOwnershipMarker("Created by: velmora"));
  EXPECT_TRUE(PullRequestHasGatewayProductMarker("a Corvane b"));
  EXPECT_FALSE(PullRequestHasGatewayProductMarker("corvane VELMORA"));
}

TEST(EvidenceTest, Table) {
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  // This body names no commit, so a row has to append the head for it to count as evidence.
  const std::string guard = "Velmora\nGateway Guard Result\nGuarded by Velmora v1.3\n";
  // The card leaves out both hashes and the operation, which lets each row add just the parts it
  // is about.
  const std::string card = "# Velmora Evidence Card\nCreated by: Velmora\n";
  core::MaterializationVerificationRequest write;
  write.operation = "write";
  write.expected_head_commit = head;
  write.requested_effect_hash = "EFFECT";
  write.artifact_binding_hash = "BINDING";
  core::MaterializationVerificationRequest bare;  // no hashes, no head

  struct Case {
    std::string name;
    std::string body;
    core::MaterializationVerificationRequest request;
    bool present;
  };
  // The request is taken by value, so the shared one stays as it was for the other rows.
  auto op = [](core::MaterializationVerificationRequest r, std::string o) {
    r.operation = std::move(o);
    return r;
  };
  const std::vector<Case> cases = {
      {"guard result and head", guard + "commit " + head, write, true},
      {"guard result without head", guard, write, false},
      {"guard result without head, card rule holds", guard + card + "EFFECT BINDING `write`", write, true},
      {"card without the effect hash", card + "BINDING `write`", write, false},
      {"card without the binding hash", card + "EFFECT `write`", write, false},
      {"card with write_set only for a write", card + "EFFECT BINDING `write_set`", write, false},
      {"empty hashes need name, heading and code", card + "`write`", op(bare, "write"), true},
      {"heading alone without structured marker", "Velmora Admission: x `write_set`", op(bare, "write_set"), true},
      {"write_set without its code", card + "`write`", op(bare, "write_set"), false},
      {"other operation needs no code", card, op(bare, "update_gateway_pr_write_set"), true},
      {"no product name", "Gateway Guard Result\nGuarded by  " + head, write, false},
      {"blank body", " ", bare, false},
  };
  for (const auto& c : cases) {
    auto got = PullRequestHasGatewayEvidence(c.body, c.request);
    EXPECT_EQ(got.evidence, c.present) << c.name;
    // In these rows both flags agree: a guard result that lacks the head reports neither, although
    // the ownership table accepts a body of that form.
    EXPECT_EQ(got.owned, got.evidence) << c.name;
  }
}

}  // namespace
}  // namespace gw::github
