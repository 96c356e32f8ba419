package main

import rego.v1

import data.main.endpoint

ai_sites := {
	"chat": ["chat.example", "chat-cdn.example"],
	"code": ["code.example"],
	"image": ["img.example", "img2.example", "pictures.example"],
}

blocked_tools := {"curl", "wget", "nc"}

domains := sort([d | some _, list in ai_sites; some d in list])

process_names contains name if some name in blocked_tools

process_names contains "python3"

host_kind(h) := kind if {
	some kind, list in ai_sites
	some d in list
	endswith(h, d)
}

exceptions contains msg if {
	kind := host_kind(input.host)
	kind == "image"
	msg := sprintf("image site %s is not allowed", [input.host])
}

exceptions contains "downloader on chat" if {
	host_kind(input.host) == "chat"
	some tool in blocked_tools
	endpoint.is_process_name([tool])
}

exceptions contains msg if {
	regex.match(`^10\.\d+\.\d+\.\d+$`, input.host)
	msg := concat(" ", ["private address", input.host])
}

detections contains "code assistant" if host_kind(input.host) == "code"

detections contains msg if {
	endpoint.contains_command(["--token", "--api-key"])
	msg := sprintf("secret on command line of %q", [input.process_name])
}

detections contains "glob" if glob.match("*.watch.example", ["."], input.host)

detections contains "long host" if count(input.host) > 40

detections contains "upper" if {
	input.host != lower(input.host)
}

detections contains msg if {
	every part in split(input.host, ".") {
		count(part) <= 3
	}
	input.host != ""
	msg := sprintf("short labels in %s (%d)", [input.host, count(split(input.host, "."))])
}

policies := [p |
	some i, name in ["chat", "code"]
	p := {
		"identity": "policy-identity",
		"id": sprintf("%d", [i]),
		"ns": "/orgs/acme",
		"name": name,
		"teams": ["eng", "ops"],
		"component": name,
		"port": 443 + i,
		"polid": "app-1",
		"poltype": "egress",
	}
]
