// The 200-rule endpoint policy that the benchmark measures and the recorded decisions cover.
#pragma once

#include <string>

#include <fmt/format.h>

namespace corvane::policy::testing {

inline std::string Policy200() {
  std::string p = "package main\nimport rego.v1\n\ndomains := [";
  for (int i = 0; i < 50; ++i) p += fmt::format("{}\"svc{}.example\"", i ? ", " : "", i);
  p += "]\n\n";
  // 100 exception rules and 100 detection rules, each a test of the base library.
  for (int i = 0; i < 100; ++i) {
    p += fmt::format(
        "exceptions contains \"blocked host {0}\" if data.main.endpoint.contains_host([\"blocked{0}.example\", "
        "\"evil{0}.example\"])\n",
        i);
  }
  for (int i = 0; i < 100; ++i) {
    p += fmt::format(
        "detections contains msg if {{\n  data.main.endpoint.is_host([\"watch{0}.example\"])\n  msg := "
        "sprintf(\"host %s watched by rule {0}\", [input.host])\n}}\n",
        i);
  }
  p += "policies := [{\"identity\": \"policy\", \"id\": \"1\", \"ns\": \"/orgs/a\", \"name\": \"p\", \"port\": 443}]\n";
  return p;
}

}  // namespace corvane::policy::testing
