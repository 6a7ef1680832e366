// The intent reference's tables of next actions (with their flags), reject
// stages and request statuses are what agents code against: each must list
// exactly the values of the closed sets, so that a value added, dropped or
// changed on either side alone fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace gw::core {
namespace {

std::string ReadReference() {
  std::ifstream in(std::string(GATEWAY_SOURCE_DIR) + "/docs/public/githubrepo/08-intent-json-reference.md",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text under "## heading" up to the next heading of that level.
std::string Section(const std::string& doc, std::string_view heading) {
  const std::string start = "\n## " + std::string(heading) + "\n";
  size_t at = doc.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  size_t end = doc.find("\n## ", at);
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The body rows of the section's table, each as its trimmed cells.
std::vector<std::vector<std::string>> TableRows(const std::string& section) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(section);
  bool header = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("|", 0) != 0) continue;
    if (header || line.rfind("|---", 0) == 0) {
      header = false;
      continue;
    }
    std::vector<std::string> cells;
    size_t from = 1;
    for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
      cells.push_back(Trim(std::string_view(line).substr(from, bar - from)));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Every `code span` of the text, in order.
std::vector<std::string> CodeSpans(std::string_view text) {
  std::vector<std::string> spans;
  for (size_t at = text.find('`'); at != std::string_view::npos; at = text.find('`', at + 1)) {
    size_t end = text.find('`', at + 1);
    if (end == std::string_view::npos) break;
    spans.emplace_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return spans;
}

template <typename Table>
std::vector<std::string> Texts(const Table& table, std::vector<std::string_view> left_out) {
  std::vector<std::string> texts;
  for (const auto& row : table) {
    if (std::find(left_out.begin(), left_out.end(), row.text) == left_out.end()) texts.emplace_back(row.text);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::string& Reference() {
  static const std::string doc = ReadReference();
  return doc;
}

TEST(IntentReferenceTables, NextActionsWithTheirFlags) {
  auto rows = TableRows(Section(Reference(), "Next actions"));
  ASSERT_FALSE(rows.empty()) << "no table under \"## Next actions\"";
  struct Flags {
    std::string retryable, human;
    bool operator==(const Flags&) const = default;
  };
  std::map<std::string, Flags> documented;
  for (const auto& cells : rows) {
    ASSERT_GE(cells.size(), 3u);
    auto names = CodeSpans(cells[0]);
    ASSERT_EQ(names.size(), 1u) << cells[0];
    EXPECT_TRUE(documented.emplace(names[0], Flags{cells[1], cells[2]}).second) << "listed twice: " << names[0];
  }
  std::map<std::string, Flags> coded;
  for (const auto& row : outcome_detail::kNextActions) {
    coded.emplace(std::string(row.text),
                  Flags{row.retryable ? "true" : "false", row.human_intervention_required ? "true" : "false"});
  }
  for (const auto& [name, flags] : coded) {
    auto it = documented.find(name);
    if (it == documented.end()) {
      ADD_FAILURE() << "next action " << name << " is not documented";
      continue;
    }
    EXPECT_EQ(it->second.retryable, flags.retryable) << name << ": retryable";
    EXPECT_EQ(it->second.human, flags.human) << name << ": person needed";
  }
  for (const auto& [name, flags] : documented) EXPECT_TRUE(coded.contains(name)) << "no such next action: " << name;
}

TEST(IntentReferenceTables, RejectStages) {
  auto rows = TableRows(Section(Reference(), "Reject stages"));
  ASSERT_FALSE(rows.empty()) << "no table under \"## Reject stages\"";
  std::vector<std::string> documented;
  for (const auto& cells : rows) {
    ASSERT_FALSE(cells.empty());
    for (auto& name : CodeSpans(cells[0])) documented.push_back(std::move(name));
  }
  // "post_materialization_verification" is a stage no answer carries.
  EXPECT_EQ(Sorted(documented), Texts(outcome_detail::kRejectStageTexts, {"", "post_materialization_verification"}));
}

TEST(IntentReferenceTables, RequestStatuses) {
  std::string section = Section(Reference(), "Request statuses");
  ASSERT_FALSE(section.empty()) << "no \"## Request statuses\"";
  // Prose: a status may be named more than once, and nothing else is code.
  auto named = Sorted(CodeSpans(section));
  named.erase(std::unique(named.begin(), named.end()), named.end());
  EXPECT_EQ(named, Texts(outcome_detail::kRequestStatusTexts, {""}));
}

}  // namespace
}  // namespace gw::core
