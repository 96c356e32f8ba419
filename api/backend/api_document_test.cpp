#include "api/backend/api_document.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace corvane::backend {
namespace {

using nlohmann::json;

TEST(EtagTest, Sha256Hex) {
  EXPECT_EQ(EtagFromBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(EtagFromBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(APIDocumentEtag(), EtagFromBytes(APIDocument()));
}

TEST(FilterExtensionsTest, DropsOnlyLowerCaseExtensionKeys) {
  json v = json::parse(R"({"x-a":1,"x-":2,"X-b":3,"x":4,"name":"x-value","nested":{"x-deep":1,"keep":true}})");
  EXPECT_EQ(FilterExtensions(v), json::parse(R"({"X-b":3,"x":4,"name":"x-value","nested":{"keep":true}})"));

  json list = json::parse(R"([{"x-a":1,"b":2},"x-c",[{"x-d":1}]])");
  json out = FilterExtensions(list);
  EXPECT_EQ(out, json::parse(R"([{"b":2},"x-c",[{}]])"));
  EXPECT_EQ(list, out);  // lists are filtered in place
  json scalar = "x-text";
  EXPECT_EQ(FilterExtensions(scalar), "x-text");
}

TEST(APIDocumentTest, ShippedDocumentShape) {
  json doc = json::parse(APIDocument());
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "api");
  EXPECT_EQ(doc.dump(2) + "\n", APIDocument());  // sorted keys, two-space indent, final newline
  EXPECT_EQ(doc["components"]["securitySchemes"]["NamespaceHeader"]["name"], "X-Namespace");
}

TEST(APIDocumentTest, Views) {
  const auto& filtered = APIDocumentFilteredJSON();
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(json::parse(*filtered), json::parse(APIDocument()));
  EXPECT_EQ(filtered->find('\n'), std::string::npos);
  EXPECT_NE(APIDocumentFilteredJSONEtag(), APIDocumentEtag());
  EXPECT_EQ(APIDocumentFilteredJSONEtag(), EtagFromBytes(*filtered));

  int before = internal::ViewBuilds();
  std::string etag = APIDocumentYAMLEtag();  // builds the YAML view
  const auto& yaml = APIDocumentYAML();
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(etag, EtagFromBytes(*yaml));
  EXPECT_EQ(&APIDocumentYAML(), &yaml);
  EXPECT_LE(internal::ViewBuilds(), before + 1);
  // Nothing in the shipped document is an extension, so both YAML views hold the same.
  ASSERT_TRUE(APIDocumentFilteredYAML().has_value());
  EXPECT_EQ(*APIDocumentFilteredYAML(), *yaml);
  YAML::Node node = YAML::Load(*yaml);
  EXPECT_EQ(node["openapi"].as<std::string>(), "3.1.0");
  EXPECT_EQ(node["info"]["version"].Tag(), "!");  // "1.0" stays a text
}

TEST(APIDocumentTest, ConcurrentFirstUseBuildsOnce) {
  // The filtered YAML view may already be built by another test; either way every task gets
  // the very same bytes.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < seen.size(); ++i) {
    tasks.emplace_back([&, i] { seen[i] = &*APIDocumentFilteredYAML(); });
  }
  for (auto& t : tasks) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(APIDocumentTest, BuildersOverOtherDocuments) {
  auto y = internal::BuildYAMLView(R"({"b":[1,"2",true,null,"yes",""],"x-ext":{"a":1},"a":1.5})", false);
  ASSERT_TRUE(y.has_value());
  YAML::Node n = YAML::Load(*y);
  EXPECT_EQ(n["a"].as<double>(), 1.5);
  EXPECT_EQ(n["b"][0].as<int>(), 1);
  EXPECT_EQ(n["b"][1].Tag(), "!");  // the text "2" is quoted
  EXPECT_EQ(n["b"][4].Tag(), "!");
  EXPECT_TRUE(n["b"][3].IsNull());
  EXPECT_TRUE(n["x-ext"].IsDefined());
  auto f = internal::BuildYAMLView(R"({"x-ext":{"a":1},"a":1})", true);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(YAML::Load(*f)["x-ext"].IsDefined());

  // Numbers are read as double precision: 19-digit integers come out rounded.
  auto j = internal::BuildJSONView(R"({"n":1234567890123456789,"m":2.0})", false);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"m":2,"n":1234567890123456768})");

  EXPECT_FALSE(internal::BuildJSONView("[1]", false).has_value());
  EXPECT_FALSE(internal::BuildYAMLView("{", false).has_value());
}

}  // namespace
}  // namespace corvane::backend
