#!/usr/bin/python3
"""Asks through the steered resolver address with dnspython and prints what it read, one JSON
object per query, so the test can check the proxy's answers with an independent parser."""
import json
import sys

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

server = sys.argv[1]
out = []
for name, rdtype, transport in [
    ("use-application-dns.net", "A", "udp"),
    ("USE-APPLICATION-DNS.NET", "AAAA", "tcp"),
    ("chat.example.test", "HTTPS", "udp"),
    ("chat.example.test", "HTTPS", "tcp"),
    ("chat.example.test", "SVCB", "udp"),
    ("plain.example.test", "A", "udp"),
    ("v6.example.test", "AAAA", "tcp"),
]:
    q = dns.message.make_query(name, rdtype, use_edns=0)
    query = dns.query.udp if transport == "udp" else dns.query.tcp
    r = query(q, server, timeout=5)
    out.append({
        "name": name, "type": rdtype, "transport": transport,
        "id_matches": r.id == q.id,
        "rcode": dns.rcode.to_text(r.rcode()),
        "qr": bool(r.flags & dns.flags.QR), "aa": bool(r.flags & dns.flags.AA),
        "ra": bool(r.flags & dns.flags.RA), "rd": bool(r.flags & dns.flags.RD),
        "question": [str(x.name) + " " + dns.rdatatype.to_text(x.rdtype) for x in r.question],
        "answers": sorted(str(rr) for rrset in r.answer for rr in rrset),
        "additional": len(r.additional),
    })
print(json.dumps(out))
