/*
 * Table tests for NamespaceFromClaims cover claim order, a missing org or scope, an empty org
 * value and near-miss prefixes. The IsOrgRoot tests check that only "/orgs/<org>" passes, against
 * deeper, truncated, trailing-slash and misspelt paths.
 */
#include "pellib/org/org.h"

#include <gtest/gtest.h>

namespace corvane::pellib::org {
namespace {

TEST(NamespaceFromClaims, BuildsFromTheLastOfEachClaim) {
  struct Case {
    std::vector<std::string> claims;
    std::string want;
  } cases[] = {
      {{"@org=acme", "@scope=team", "@scope:project=web"}, "/orgs/acme/team/web"},
      {{"@org=acme", "@scope:project=web"}, "/orgs/acme"},
      {{"@scope=team"}, ""},
      {{"@org=a", "@org=b"}, "/orgs/b"},
      {{"@org=", "@scope=team"}, ""},
      {{"@org=acme", "@scope=team", "@scope=ops"}, "/orgs/acme/ops"},
      {{"@organisation=x", "org=acme"}, ""},
      {{}, ""},
  };
  // The claims are printed with each failure, so a failing row can be identified among the cases.
  for (const auto& c : cases) EXPECT_EQ(NamespaceFromClaims(c.claims), c.want) << ::testing::PrintToString(c.claims);
}

TEST(IsOrgRoot, OnlyTheOrganisationItself) {
  EXPECT_TRUE(IsOrgRoot("/orgs/acme"));
  // "/orgs/acme/" fails on its third slash, and "/orgs/" fails on its empty organisation name.
  for (const char* ns : {"/orgs/acme/team", "/orgs/", "orgs/acme", "/orgs", "", "/org/acme", "/orgs/acme/"}) {
    EXPECT_FALSE(IsOrgRoot(ns)) << ns;
  }
}

}  // namespace
}  // namespace corvane::pellib::org
