/*
 * Checks the relationship table as a whole and in detail. One test counts the identities, the
 * non-empty operation maps, their parent entries and the per-operation totals, and checks that no
 * entry is deprecated and that only hint carries required parameters. Another test looks up single
 * identities to check parent placement, parameter order, types, choices and defaults. The last
 * test checks that CategoryOf gives the same category that record types declare in their own
 * identities.
 */
#include "api/backend/relationships_registry.h"

#include <gtest/gtest.h>

#include "api/backend/agent.h"
#include "api/backend/agent_config.h"
#include "api/backend/agent_discovery.h"
#include "api/backend/os_probe.h"
#include "api/backend/policy_ref.h"
#include "api/backend/principal.h"
#include "api/backend/user_token.h"
#include "api/backend/visited_url.h"

namespace corvane::backend {
namespace {

// Builds the key as the registry's Add does. On a miss it records a test failure and returns an
// empty Relationship, so later checks fail instead of dereferencing end().
const tessary::Relationship& Of(const std::string& name) {
  static const tessary::Relationship kNone;
  auto it = Relationships().find(tessary::Identity{name, CategoryOf(name), false, ""});
  EXPECT_NE(it, Relationships().end()) << name;
  return it == Relationships().end() ? kNone : it->second;
}

TEST(RelationshipsRegistryTest, Sizes) {
  const auto& reg = Relationships();
  EXPECT_EQ(reg.size(), 151u);
  // maps counts non-empty operation maps and entries counts parent keys inside them. The two
  // differ only where one operation has several parents.
  int maps = 0, entries = 0;
  std::map<std::string, int> per_op;
  for (const auto& [id, r] : reg) {
    const std::pair<const char*, const std::map<std::string, tessary::RelationshipInfo>*> ops[] = {
        {"Create", &r.Create}, {"Retrieve", &r.Retrieve}, {"RetrieveMany", &r.RetrieveMany}, {"Info", &r.Info},
        {"Update", &r.Update}, {"Patch", &r.Patch},       {"Delete", &r.Delete}};
    for (const auto& [op, m] : ops) {
      if (m->empty()) continue;
      ++maps;
      ++per_op[op];
      entries += static_cast<int>(m->size());
      for (const auto& [parent, info] : *m) {
        EXPECT_FALSE(info.Deprecated);
        if (id.Name != "hint") {
          EXPECT_TRUE(info.RequiredParameters.Alternatives().empty()) << id.Name;
        }
      }
    }
  }
  EXPECT_EQ(maps, 565);
  // Two more than maps: appcomponent lists and counts under both "app" and "root", adding one
  // extra parent to RetrieveMany and one to Info.
  EXPECT_EQ(entries, 567);
  EXPECT_EQ(per_op, (std::map<std::string, int>{{"Create", 109},
                                                {"Retrieve", 79},
                                                {"RetrieveMany", 90},
                                                {"Info", 90},
                                                {"Update", 63},
                                                {"Patch", 63},
                                                {"Delete", 71}}));
}

TEST(RelationshipsRegistryTest, Entries) {
  const auto& root = Of("root");
  // root is registered with no operations, so all of its maps are empty.
  EXPECT_TRUE(root.Create.empty() && root.RetrieveMany.empty() && root.Delete.empty());

  const auto& team = Of("providerteam");
  for (const auto* m : {&team.RetrieveMany, &team.Info}) {
    const auto& params = m->at("root").Parameters;
    // Parameter order follows the Listing call: claim (multiple), provider, resolve (boolean), q.
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[0].Name, "claim");
    EXPECT_TRUE(params[0].Multiple);
    EXPECT_EQ(params[1].Name, "provider");
    EXPECT_EQ(params[2].Type, "boolean");
    EXPECT_EQ(params[3].Name, "q");
  }

  const auto& hint = Of("hint");
  EXPECT_EQ(hint.RetrieveMany.at("root").RequiredParameters.Alternatives(),
            (std::vector<std::vector<std::vector<std::string>>>{{{"key"}}}));
  EXPECT_FALSE(hint.Info.at("root").RequiredParameters.Alternatives().empty());

  const auto& import = Of("import");
  EXPECT_TRUE(import.Retrieve.empty() && import.RetrieveMany.empty() && import.Delete.empty());
  // Index 1, because the "delete" flag comes first in import's creation parameters.
  const auto& mode = import.Create.at("root").Parameters.at(1);
  EXPECT_EQ(mode.Type, "enum");
  EXPECT_EQ(mode.AllowedChoices, (std::vector<std::string>{"Replace", "Update"}));
  EXPECT_EQ(mode.DefaultValue, "Replace");

  const auto& component = Of("appcomponent");
  EXPECT_EQ(component.RetrieveMany.size(), 2u);
  EXPECT_TRUE(component.Info.count("app") && component.Info.count("root"));
  EXPECT_TRUE(Of("mcpgatewayclient").Create.count("mcpgateway"));
  EXPECT_TRUE(Of("mcpgatewayclient").Retrieve.count("root"));
  // The single parameter is the "q" that usertoken's Delete takes.
  EXPECT_EQ(Of("usertoken").Delete.at("root").Parameters.size(), 1u);
  // agent's layout is create, read, list and delete, with no Update.
  EXPECT_TRUE(Of("agent").Update.empty());
}

TEST(RelationshipsRegistryTest, CategoriesMatchTheRecords) {
  for (const auto& id : {Agent::kIdentity(), AgentConfig::kIdentity(), AgentDiscovery::kIdentity(),
                         OSProbe::kIdentity(), PolicyRef::kIdentity(), Principal::kIdentity(),
                         UserToken::kIdentity(), VisitedURL::kIdentity()}) {
    // The records' own identities and CategoryOf must agree, or registry lookups by those
    // identities would miss.
    EXPECT_EQ(CategoryOf(id.Name), id.Category) << id.Name;
  }
  EXPECT_EQ(CategoryOf("analysis"), "analyses");
  EXPECT_EQ(CategoryOf("accesspolicy"), "accesspolicies");
  EXPECT_EQ(CategoryOf("orgsettings"), "orgsettings");
}

}  // namespace
}  // namespace corvane::backend
