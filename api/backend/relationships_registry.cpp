/*
 * Builds the table of which operations the backend API offers for each identity, under which
 * parent, with which query parameters, and works out each identity's plural category. Build lists
 * identity names in groups that share one operation layout. Add turns each name into an Identity
 * keyed by the name and its CategoryOf plural. Make turns the group's Entry list into a
 * Relationship by filing each entry under its operation's map and parent. Entry lists are composed
 * from small pieces: Listing gives a RetrieveMany and an Info entry, Child puts creation and
 * listing under a parent, and Join concatenates them. Relationships builds the table once and
 * returns the same instance on every call.
 */
#include "api/backend/relationships_registry.h"

#include <initializer_list>
#include <vector>

namespace corvane::backend {
namespace {

using tessary::ParameterDefinition;
using tessary::Relationship;
using tessary::RelationshipInfo;

// One value per operation map of a Relationship; MapOf relies on this set being complete.
enum Op { kCreate, kRetrieve, kRetrieveMany, kInfo, kUpdate, kPatch, kDelete };

// One operation under one parent, with its parameters.
struct Entry {
  Op op;
  // Entries that name no parent are filed under "root", the top-level parent key.
  std::string parent = "root";
  // Query parameters for this operation; empty for most entries.
  std::vector<ParameterDefinition> params = {};
  // Passed unchanged to ParametersRequirement; left empty here, so only the hint entries carry a
  // requirement.
  std::vector<std::vector<std::vector<std::string>>> required = {};
};

// A string parameter with no allowed choices and an empty default; multiple marks a parameter that
// may be given more than once.
ParameterDefinition Text(std::string name, bool multiple = false) {
  return {std::move(name), "string", {}, "", multiple};
}
// A single-valued boolean parameter with no choices and an empty default.
ParameterDefinition Flag(std::string name) { return {std::move(name), "boolean", {}, "", false}; }

// The free-text "q" parameter, shared by most listings and by some deletions.
const ParameterDefinition kQ = Text("q");

// Maps an operation to the Relationship member that holds its per-parent entries, so Make can
// treat all seven alike.
std::map<std::string, RelationshipInfo>& MapOf(Relationship& r, Op op) {
  switch (op) {
    case kCreate: return r.Create;
    case kRetrieve: return r.Retrieve;
    case kRetrieveMany: return r.RetrieveMany;
    case kInfo: return r.Info;
    case kUpdate: return r.Update;
    case kPatch: return r.Patch;
    case kDelete: return r.Delete;
  }
  // Reached only for a value outside the enumerators; it falls back to the Create map.
  return r.Create;
}

// Each entry becomes one RelationshipInfo in its operation's map, keyed by the entry's parent.
Relationship Make(const std::vector<Entry>& entries) {
  Relationship r;
  for (const auto& e : entries) {
    RelationshipInfo info;
    info.Parameters = e.params;
    info.RequiredParameters = tessary::ParametersRequirement(e.required);
    // A later entry with the same operation and parent replaces an earlier one.
    MapOf(r, e.op)[e.parent] = std::move(info);
  }
  return r;
}

// Listing and counting under one parent with the same parameters.
std::vector<Entry> Listing(std::vector<ParameterDefinition> params, std::string parent = "root") {
  return {{kRetrieveMany, parent, params}, {kInfo, parent, params}};
}

// Concatenates the pieces in order, so composed layouts list entries in the order they are
// written.
std::vector<Entry> Join(std::initializer_list<std::vector<Entry>> parts) {
  std::vector<Entry> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A child object: created and listed under its parent, addressed directly otherwise.
std::vector<Entry> Child(const std::string& parent) {
  // Create, RetrieveMany and Info go under the given parent, while Retrieve, Update, Patch and
  // Delete stay under "root". For example, Child("gateway") puts gatewayinstance creation under
  // "gateway" and its retrieval under "root".
  return Join({{{kCreate, parent}, {kRetrieve}}, Listing({}, parent), {{kUpdate}, {kPatch}, {kDelete}}});
}

// Registers the same layout under every listed name, with a fresh Relationship built for each one.
void Add(tessary::RelationshipsRegistry& reg, std::initializer_list<const char*> names,
         const std::vector<Entry>& entries) {
  for (const char* name : names) {
    // The key uses the same four fields as the test's lookup, so a lookup must build the Identity
    // the same way to find it; registering a name twice keeps the later layout.
    reg[tessary::Identity{name, CategoryOf(name), false, ""}] = Make(entries);
  }
}

// Groups names by layout; each group's comment-free entry list is the whole definition of what
// those identities offer.
tessary::RelationshipsRegistry Build() {
  tessary::RelationshipsRegistry reg;
  // Full create, read, list, update, patch and delete, with "q" on both listing entries.
  const std::vector<Entry> crud = Join({{{kCreate}, {kRetrieve}}, Listing({kQ}), {{kUpdate}, {kPatch}, {kDelete}}});
  // Like crud, but Delete also takes "q".
  const std::vector<Entry> crud_qdelete =
      Join({{{kCreate}, {kRetrieve}}, Listing({kQ}), {{kUpdate}, {kPatch}, {kDelete, "root", {kQ}}}});
  // Creation under "root" only, with no parameters.
  const std::vector<Entry> create_only = {{kCreate}};

  Add(reg,
      {"aiapp", "aigateway", "aimcpserver", "aiplugin", "aiskill", "aitool", "agentconfig", "appagent",
       "customdatatype", "dataset", "deployment", "endpointpolicy", "extractor", "extractorlib", "feedback",
       "findingdefinition", "gateway", "mtlssource", "maskingpolicy", "oidcsource", "osprobe", "orgsettings",
       "orgstorage", "pacconfig", "project", "providerhostsoverride", "providertokenpool", "publickey", "query",
       "queryrange", "samlsource", "scanreport", "team", "trafficsample", "webextensionconfig",
       "webhookintegration"},
      crud);
  // Registered with an empty entry list, so these identities exist in the table but have no
  // operations.
  Add(reg,
      {"aigatewayconf", "adminlicense", "alertdatasinkevent", "alerttrigger", "appagentconfupdate",
       "datasinkaccesslogs", "datasinkaccessmetrics", "datasinkagenticlogs", "datasinkagenticmetrics",
       "datasinknotifications", "datasinks3", "errortransformer", "identitymodifier", "latency", "mcptool",
       "policyref", "policyupdate", "principal", "principalapp", "principalexternal", "principaluser", "root",
       "schemaversion", "sinkdatabahn", "sinkemail", "sinkmsteams", "sinkpagerduty", "sinkslack", "sinksplunk",
       "sinkwebhook", "slug", "traceref"},
      {});
  Add(reg,
      {"aidomainlookup", "agentdiscovery", "analysis", "appgraphquery", "corpusevaluation",
       "customdatatypevalidation", "datasinkcheck", "digestreportrequest", "ingesttrace", "labelvalue", "metric",
       "metriclabelvalue", "metricrange", "metricserie", "policysimulation", "providerusagereport",
       "proxyroundtrip", "serie", "sinkcheck", "trace", "tracesearch", "tracetagkeys", "tracetagvalues",
       "validate"},
      create_only);
  Add(reg,
      {"aisecurityprobe", "apiauthorization", "accesspolicy", "alert", "alertdefinition", "app", "contentpolicy",
       "datasink", "datasinkbackfill", "hostset", "ipset", "pagedataview", "riskdefinition", "sink",
       "threatdefinition"},
      crud_qdelete);
  Add(reg, {"aidomainrequest", "agent", "ignoreddomain", "logbundle", "mcpgateway", "webextension"},
      Join({{{kCreate}, {kRetrieve}}, Listing({kQ}), {{kDelete}}}));
  // Listing and counting only, with no parameters.
  Add(reg, {"authsettings", "gitbooktoken", "landing", "role", "watchedorg"}, Listing({}));
  Add(reg, {"appreport", "digestreport", "visitedurl"}, Join({{{kCreate}, {kRetrieve}}, Listing({kQ})}));
  Add(reg, {"apptoken", "mcptoolsnapshot", "usertoken"},
      Join({{{kCreate}, {kRetrieve}}, Listing({kQ}), {{kDelete, "root", {kQ}}}}));
  Add(reg, {"datasinkrun", "finding", "riskfinding"},
      Join({{{kCreate}, {kRetrieve}}, Listing({kQ}), {{kUpdate}, {kPatch}}}));
  Add(reg, {"analyzer", "signup"}, Join({{{kCreate}}, Listing({kQ})}));
  // Created only under a customdatatype parent.
  Add(reg, {"customdatatypeactivation", "customdatatypeevaluation"}, {{kCreate, "customdatatype"}});
  Add(reg, {"mcpgatewaybackend", "mcpgatewayclient"}, Child("mcpgateway"));
  Add(reg, {"aidomain"},
      Join({{{kCreate}, {kRetrieve}}, Listing({kQ, Text("domain")}), {{kUpdate}, {kPatch}, {kDelete}}}));
  Add(reg, {"aigatewayclient"}, Child("aigateway"));
  Add(reg, {"aigatewayconnector"},
      Join({{{kCreate}, {kRetrieve}}, Listing({Text("publicKeyName", true), kQ}), {{kUpdate}, {kPatch}, {kDelete}}}));
  Add(reg, {"appagentconf"}, Join({{{kCreate}}, Listing({Text("capabilities", true), kQ})}));
  // Listed and counted under both "app" and "root", so RetrieveMany and Info each hold two
  // parents.
  Add(reg, {"appcomponent"}, Join({Listing({kQ}, "app"), Listing({kQ})}));
  // Retrieval takes a jobID parameter.
  Add(reg, {"corpusingestion"}, {{kCreate}, {kRetrieve, "root", {Text("jobID")}}});
  Add(reg, {"deploymentinstance"}, Child("deployment"));
  Add(reg, {"gatewayinstance"}, Child("gateway"));
  {
    // The requirement handed to ParametersRequirement for both hint entries, so listing and
    // counting hints share the same requirement.
    std::vector<std::vector<std::vector<std::string>>> key = {{{"key"}}};
    Add(reg, {"hint"}, {{kRetrieveMany, "root", {Text("key")}, key}, {kInfo, "root", {Text("key")}, key}});
  }
  // Creation takes a boolean "delete" and an enum "mode" with choices Replace and Update,
  // defaulting to Replace; "mode" sits second in the parameter list.
  Add(reg, {"import"},
      {{kCreate, "root", {Flag("delete"), ParameterDefinition{"mode", "enum", {"Replace", "Update"}, "Replace", false}}}});
  Add(reg, {"mcpgatewayconf"}, Listing({}, "mcpgateway"));
  Add(reg, {"mcptoolshadowfinding"}, Join({{{kRetrieve}}, Listing({kQ})}));
  Add(reg, {"provider"},
      Join({{{kCreate}, {kRetrieve}}, Listing({Flag("icon"), Flag("slim"), kQ}), {{kUpdate}, {kPatch}, {kDelete}}}));
  Add(reg, {"providerteam"},
      Join({{{kCreate}, {kRetrieve}},
            Listing({Text("claim", true), Text("provider"), Flag("resolve"), kQ}),
            {{kUpdate}, {kPatch}, {kDelete}}}));
  // Created and listed under a provider token pool; retrieved and deleted under "root".
  Add(reg, {"providertoken"},
      Join({{{kCreate, "providertokenpool"}, {kRetrieve}}, Listing({}, "providertokenpool"), {{kDelete}}}));
  Add(reg, {"proxyconf"},
      Join({{{kCreate}},
            Listing({Text("capabilities", true), Text("deployment"), Text("publicKeyName", true), Flag("simulation"),
                     kQ})}));
  // Created and listed only under a finding parent.
  Add(reg, {"resolve"}, Join({{{kCreate, "finding"}}, Listing({}, "finding")}));
  // Retrieve and Delete under "root", with no create or list.
  Add(reg, {"revocation"}, {{kRetrieve}, {kDelete}});
  return reg;
}

}  // namespace

// Builds the plural category from the name's ending; "root" is returned as it is.
std::string CategoryOf(const std::string& name) {
  if (name == "root") return name;
  auto ends = [&](std::string_view s) { return name.ends_with(s); };
  // Drops the last two letters and adds "es": "analysis" becomes "analys" + "es" = "analyses".
  if (ends("sis")) return name.substr(0, name.size() - 2) + "es";  // analysis -> analyses
  // Names that already end in "s" are returned unchanged, such as "orgsettings".
  if (ends("s")) return name;                                        // already plural
  // A final "y" after a consonant becomes "ies": "accesspolicy" becomes "accesspolicies". After a
  // vowel the "y" stays, so "key" falls through to "keys".
  if (name.size() > 1 && name.back() == 'y' && std::string_view("aeiou").find(name[name.size() - 2]) == std::string::npos) {
    return name.substr(0, name.size() - 1) + "ies";
  }
  // For example, "index" becomes "indexes".
  if (ends("ch") || ends("sh") || ends("x")) return name + "es";
  // Every other name just gets an "s": "agent" becomes "agents".
  return name + "s";
}

// The function-local static is initialised once, even with concurrent first callers. The heap
// object is never destroyed, so the reference stays valid until the process exits.
const tessary::RelationshipsRegistry& Relationships() {
  static const auto* reg = new tessary::RelationshipsRegistry(Build());
  return *reg;
}

}  // namespace corvane::backend
