package lib.v0
import future.keywords.in
default allow = false
allow { input.x in {"a", "b"}; not deny[_] }
deny[msg] { msg := input.msgs[_] }
obj[k] = v { some k, v in input.m }
