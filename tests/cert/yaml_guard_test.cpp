// The bounded YAML reader: documents whose aliases would make a walk endless or enormous are refused
// before anything walks them; everything an overlay configuration really holds reads as before.
#include "yaml_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "yaml_fixtures.h"

namespace orv::service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(LoadBoundedYaml, ReadsDocumentsWithinTheBudgetAsTheReaderDoes) {
  const std::string shared = "defaults: &d {port: 4242, punch: true}\nlighthouse: *d\nrelay: *d\n";
  auto root = LoadBoundedYaml(shared);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ((*root)["relay"]["port"].as<int>(), 4242);
  EXPECT_TRUE((*root)["lighthouse"]["punch"].as<bool>());

  auto empty = LoadBoundedYaml("");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->IsNull());

  // Exactly at the limits still reads: 64 levels, and a document of exactly the budgeted nodes.
  auto deep = LoadBoundedYaml(test::NestedLists(64));
  EXPECT_TRUE(deep) << deep.error();
  auto full = LoadBoundedYaml("[" + test::Repeated("1", 9, ",") + "]", {.nodes = 10});
  EXPECT_TRUE(full) << full.error();
}

TEST(LoadBoundedYaml, RefusesWhatWouldMakeAWalkEndlessOrHuge) {
  struct Case {
    const char* name;
    std::string yaml;
    YamlBudget budget;
    std::string error;  // a part of it
  } cases[] = {
      {"an alias inside the node it names", "loop: &a [*a, *a]\n", {}, "an alias refers to a node that contains it"},
      {"the same, in a mapping", "a: &m {self: *m}\n", {}, "an alias refers to a node that contains it"},
      {"nested aliases (billion laughs)", test::BillionLaughs(), {}, "has more than 100000 nodes"},
      {"one long text named many times",
       "t: &t " + std::string(100'000, 'x') + "\nall: [" + test::Repeated("*t", 50, ", ") + "]\n",
       {},
       "has more than 4194304 bytes of text"},
      {"too deep", test::NestedLists(65), {}, "nested deeper than 64 levels"},
      {"one node over a small budget", "[" + test::Repeated("1", 10, ",") + "]", {.nodes = 10}, "more than 10 nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = LoadBoundedYaml(c.yaml, c.budget);
    ASSERT_FALSE(root);
    EXPECT_THAT(root.error(), StartsWith("refused: "));
    EXPECT_THAT(root.error(), HasSubstr(c.error));
  }
}

TEST(LoadBoundedYaml, GivesTheReadersTextForMalformedDocuments) {
  auto root = LoadBoundedYaml("pki: [cert\n");
  ASSERT_FALSE(root);
  EXPECT_THAT(root.error(), StartsWith("yaml-cpp: error at line"));
  auto unknown = LoadBoundedYaml("a: *nowhere\n");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), HasSubstr("anchor"));
}

}  // namespace
}  // namespace orv::service
