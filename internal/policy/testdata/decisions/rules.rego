package main

default process_names := ["default-proc"]

domains := [d | some d in input_domains]

input_domains := {"a.example", "b.example"} | {x | some x in ["c.example"]}

severity := 3 if startswith(input.host, "sev3.")

severity := 1 if {
	not startswith(input.host, "sev3.")
	input.host != ""
}

exceptions := [sprintf("severity %v", [severity])] if severity >= 3

exceptions := ["conflict"] if endswith(input.host, "conflict.example")

detections := [m] if {
	severity == 1
	m := trim_suffix(upper(input.host), ".EXAMPLE")
} else := ["none"] if {
	input.command_line == "report-none"
}

policies := [{"identity": "i", "id": "x", "ns": "/n", "name": "bad", "poltype": input.process_name}] if {
	input.process_name in {"ingress", "bogus"}
}
