package test
import future.keywords.not
p.q.r := 1
p.q[s] := 2 if s := "s"
users[role][id] := name if { some u in input.users; role := u.role; id := u.id; name := u.name }
by_country[c] contains id if { some u in input.users; c := u.country; id := u.id }
q[7] := 8
r[x] if q[x]
m := (1, 1 in [2])
n if { 1, 2 in [2] in [false, true] }
