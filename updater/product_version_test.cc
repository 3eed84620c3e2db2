/*
 * Tests the version parser and order against a table shared with another test, then checks inputs
 * that the table cannot express. Each row is either "malformed <text>", which must fail both alone
 * and on either side of a comparison, or "<a> <op> <b>". Such a row is checked in both directions
 * and against itself, with only the sign of the order compared.
 */
#include "updater/product_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Case {
  int line;
  std::vector<std::string> fields;
};

// The table writes the empty version as "\"\"", because whitespace splitting cannot yield an empty
// field.
std::string Unquote(const std::string& field) { return field == "\"\"" ? "" : field; }

// The table shared with make-update's test: every row, with its line.
std::vector<Case> ReadCases() {
  std::ifstream in(VLM_VERSION_CASES);
  EXPECT_TRUE(in) << VLM_VERSION_CASES;
  std::vector<Case> cases;
  std::string text;
  // The physical line number is kept, even across skipped lines, so that a failure points at its
  // row.
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') {
      continue;
    }
    std::istringstream fields(text);
    Case c{line, {}};
    for (std::string field; fields >> field;) {
      c.fields.push_back(Unquote(field));
    }
    cases.push_back(c);
  }
  return cases;
}

// Only the sign of the order is part of the contract, not its magnitude.
int Sign(int order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

TEST(ProductVersionTest, SharedTable) {
  std::vector<Case> cases = ReadCases();
  ASSERT_GT(cases.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product_version_cases.txt:" << c.line);
    if (c.fields.size() == 2 && c.fields[0] == "malformed") {
      const std::string& text = c.fields[1];
      EXPECT_FALSE(IsProductVersion(text.c_str()));
      int order = 7;
      EXPECT_FALSE(CompareProductVersions(text.c_str(), "1", &order));
      EXPECT_FALSE(CompareProductVersions("1", text.c_str(), &order));
      continue;
    }
    ASSERT_EQ(c.fields.size(), 3u);
    const std::string& op = c.fields[1];
    ASSERT_TRUE(op == "<" || op == "=" || op == ">") << op;
    int expected = op == "<" ? -1 : op == "=" ? 0 : 1;
    const char* a = c.fields[0].c_str();
    const char* b = c.fields[2].c_str();
    EXPECT_TRUE(IsProductVersion(a));
    EXPECT_TRUE(IsProductVersion(b));
    int order = 7;
    ASSERT_TRUE(CompareProductVersions(a, b, &order));
    EXPECT_EQ(Sign(order), expected);
    ASSERT_TRUE(CompareProductVersions(b, a, &order));
    EXPECT_EQ(Sign(order), -expected);
    // Comparing a version with itself must give exactly 0.
    ASSERT_TRUE(CompareProductVersions(a, a, &order));
    EXPECT_EQ(order, 0);
  }
}

// What the shared table cannot spell: blanks and control bytes inside.
TEST(ProductVersionTest, BlanksAndControlBytesAreMalformed) {
  for (const char* text : {" 1", "1 ", "1. 0", "1.0\n", "1\t", "1.0a 1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IsProductVersion(text));
  }
}

}  // namespace
