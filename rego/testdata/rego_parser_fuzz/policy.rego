package main

import rego.v1

domains := ["api.example.com", "*.models.example"]

exceptions contains msg if {
  data.main.endpoint.contains_host(["blocked"])
  msg := sprintf("host %s is blocked", [input.host])
}

f(x) := y if { y := [z | some z in x; z > 1] } else := []
