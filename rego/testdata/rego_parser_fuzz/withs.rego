package test
f(x) := x + 1
g(x) := x * 10
a := x if x := f(1) with f as g
b := x if x := count([1]) with count as 7
c := x if {
	x := input.a[0]
		with input.a[0] as 9
		with data.a.b as {"c": 1}
}
d := x if x := time.now_ns() with time.now_ns as 5
e := [k | data.a.b[k] = 1] if true
big := 28857836529306024611913 + 1e400
s := sprintf("%9999999999d %[1]*.*x %-08.3s", [1, 2, "日本語"])
u := units.parse_bytes("1e-2KB")
w := [p | walk(input, p)]
every_num if every v in 42 { v > 1 }
