/*
 * Tests the permissions package. Parse turns "[-]name:actions[:targets]" strings into a map from
 * name to action, where true is a grant and false a denial. Contains decides whether one such map
 * covers another. The Restrict* helpers narrow a Restrictions record and fail with a
 * RestrictionsViolation when a request would widen it. The tables pin down that a denial wins
 * whatever its order, that targets filter entries, how wildcards behave, and the exact error texts
 * that IdentityToken::Restrict passes on.
 */
#include "ostrel/pkgs/permissions/permissions.h"

#include <gtest/gtest.h>

namespace corvane::permissions {
namespace {

// Takes the list by value, because Parse reorders its argument (see the end of ParseTable), so the
// table's vectors stay as written.
PermissionMap P(std::vector<std::string> perms, std::string_view target = "") { return Parse(perms, target); }

// Targeted entries count only when the target is one of those listed: "agent:get:id1,id2" grants
// get for "id2", and nothing for "id3" or an empty target. "agent" has no colon and yields
// nothing, while "agent:" grants an empty action.
TEST(PermissionsTest, ParseTable) {
  struct Case {
    std::vector<std::string> in;
    std::string target;
    PermissionMap out;
  } cases[] = {
      {{"agent:get,put", "-agent:put"}, "", {{"agent", {{"get", true}, {"put", false}}}}},
      {{"-agent:put", "agent:get,put"}, "", {{"agent", {{"get", true}, {"put", false}}}}},
      {{"agent:get:id1,id2"}, "id2", {{"agent", {{"get", true}}}}},
      {{"agent:get:id1,id2"}, "id3", {}},
      {{"agent:get:id1,id2"}, "", {}},
      {{"agent"}, "", {}},
      {{"agent:"}, "", {{"agent", {{"", true}}}}},
      {{"a:b:c:d"}, "c:d", {{"a", {{"b", true}}}}},  // cut at the first two colons only
  };
  for (const auto& c : cases) EXPECT_EQ(P(c.in, c.target), c.out) << c.in[0] << " target " << c.target;

  // Parse sorts its input in place with grants ahead of "-" denials, which is why the first two
  // table rows give the same map.
  std::vector<std::string> list = {"-b:x", "c:y", "a:z"};
  Parse(list, "");
  EXPECT_EQ(list, (std::vector<std::string>{"a:z", "c:y", "-b:x"})) << "sorted in place, grants first";
}

// Contains(p, q) needs p to grant every action named in q. Two empty maps give false, and a denial
// in q still needs p's grant. A denial in p beats a "*" grant whether the "*" is the name or the
// action.
TEST(PermissionsTest, ContainsTable) {
  struct Case {
    PermissionMap p, q;
    bool contains;
  } cases[] = {
      {{{"*", {{"*", true}}}}, {{"user", {{"delete", true}}}}, true},
      {{}, {}, false},
      {{{"agent", {{"get", true}}}}, {{"agent", {{"get", true}}}}, true},
      {{{"agent", {{"get", true}}}}, {{"agent", {{"put", true}}}}, false},
      {{{"agent", {{"get", true}}}}, {{"user", {{"get", true}}}}, false},
      {{{"agent", {{"get", false}}}}, {{"agent", {{"get", true}}}}, false},
      {{{"agent", {{"get", true}}}}, {{"agent", {{"get", false}}}}, true},  // a requested denial still needs the grant
      {{{"agent", {{"put", true}}}}, {{"agent", {{"get", false}}}}, false},
      // Explicit denials beat wildcard grants, for the identity and for "*".
      {{{"*", {{"*", true}}}, {"agent", {{"delete", false}}}}, {{"agent", {{"delete", true}}}}, false},
      {{{"agent", {{"*", true}, {"delete", false}}}}, {{"agent", {{"delete", true}}}}, false},
      {{{"*", {{"*", true}, {"delete", false}}}}, {{"agent", {{"delete", true}}}}, false},
  };
  // The index names the failing row, since maps do not print.
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(Contains(c.p, c.q), c.contains) << "case " << i++;
}

// A requested namespace must be empty, which keeps the current one, or equal to the current one or
// a child of it. "/orgs/acme2" shares the prefix but is no child, so it fails. The violation wraps
// exactly one cause that carries the bare message. With no current namespace, any request passes
// through.
TEST(PermissionsTest, Narrowing) {
  Restrictions acme{"/orgs/acme", {}, {}};
  EXPECT_EQ(*RestrictNamespace(acme, "/orgs/acme/team"), "/orgs/acme/team");
  EXPECT_EQ(*RestrictNamespace(acme, ""), "/orgs/acme");
  auto bad = RestrictNamespace(acme, "/orgs/acme2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "restriction violation: restricted namespace must be empty, '/orgs/acme' or one of its children");
  ASSERT_NE(base::As<RestrictionsViolation>(bad.error()), nullptr);
  ASSERT_EQ(bad.error().Causes().size(), 1u);
  EXPECT_EQ(bad.error().Causes()[0].Message(), "restricted namespace must be empty, '/orgs/acme' or one of its children");
  EXPECT_EQ(*RestrictNamespace(Restrictions{}, "/anything"), "/anything");

  // Each requested CIDR must lie inside a current one: a /16 inside 10/8 passes, the wider /7 and
  // the disjoint 11/8 fail. An unparseable CIDR fails with a plain error, not a violation. With no
  // current networks, even "bad" is returned unchecked. IPv6 works the same way, and IPv4 never
  // fits an IPv6 range.
  Restrictions ten{"", {}, {"10.0.0.0/8"}};
  EXPECT_TRUE(RestrictNetworks(ten, {"10.1.0.0/16"}));
  EXPECT_FALSE(RestrictNetworks(ten, {"10.0.0.0/7"}));
  EXPECT_FALSE(RestrictNetworks(ten, {"11.0.0.0/8"}));
  auto cidr = RestrictNetworks(ten, {"bad"});
  ASSERT_FALSE(cidr);
  EXPECT_EQ(cidr.error().Message(), "invalid CIDR address: bad");
  EXPECT_EQ(base::As<RestrictionsViolation>(cidr.error()), nullptr);
  EXPECT_EQ(*RestrictNetworks(Restrictions{}, {"bad"}), std::vector<std::string>{"bad"});
  Restrictions v6{"", {}, {"fd00::/8"}};
  EXPECT_TRUE(RestrictNetworks(v6, {"fd12::/16"}));
  EXPECT_FALSE(RestrictNetworks(v6, {"10.0.0.0/8"}));

  // A request with a target is never covered, even when its action is granted. "-agent:delete"
  // carves delete out of "*:*".
  Restrictions perms{"", {"agent:get,put"}, {}};
  EXPECT_TRUE(RestrictPermissions(perms, {"agent:get"}));
  EXPECT_FALSE(RestrictPermissions(perms, {"agent:delete"}));
  EXPECT_FALSE(RestrictPermissions(perms, {"user:get"}));
  EXPECT_FALSE(RestrictPermissions(perms, {"agent:get:id1"})) << "a target-specific request is never contained";
  Restrictions denied{"", {"*:*", "-agent:delete"}, {}};
  EXPECT_TRUE(RestrictPermissions(denied, {"agent:get"}));
  EXPECT_FALSE(RestrictPermissions(denied, {"agent:delete"}));

  // The default record is Zero, and setting networks alone is enough to make it non-Zero.
  EXPECT_TRUE(Restrictions{}.Zero());
  EXPECT_FALSE((Restrictions{"", {}, {"10.0.0.0/8"}}.Zero()));
}

}  // namespace
}  // namespace corvane::permissions
