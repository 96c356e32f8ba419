#!/usr/bin/env bash
# Records the capture fixtures of the DNS decoder tests: real dig queries answered by dnsmasq
# across a veth pair between two network namespaces, captured by tcpdump on the client side
# as Ethernet, Linux cooked (SLL and SLL2) and with a small snap length. Needs root, dig,
# dnsmasq and tcpdump. Run it from anywhere; it writes beside itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=corvane-fix-c$$
srv=corvane-fix-s$$
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$cli"
ip netns add "$srv"
ip link add vc netns "$cli" type veth peer name vs netns "$srv"
ip -n "$cli" link set lo up
ip -n "$srv" link set lo up
ip -n "$cli" addr add 10.53.0.2/24 dev vc
ip -n "$srv" addr add 10.53.0.1/24 dev vs
ip -n "$cli" addr add fd53::2/64 dev vc nodad
ip -n "$srv" addr add fd53::1/64 dev vs nodad
ip -n "$cli" link set vc up
ip -n "$srv" link set vs up

big=$(printf 'x%.0s' $(seq 1 250))
ip netns exec "$srv" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.53.0.1 --listen-address=fd53::1 --pid-file="$work/dnsmasq.pid" \
  --local=/example.test/ --edns-packet-max=4096 \
  --host-record=chat.example.test,10.9.9.9 \
  --host-record=v6.example.test,fd00::99 \
  --host-record=both.example.test,10.9.9.10,fd00::10 \
  --cname=www.chain.example.test,mid.chain.example.test \
  --cname=mid.chain.example.test,chat.example.test \
  --txt-record=big.example.test,"$big","$big","$big","$big","$big","$big","$big","$big" &
pids+=($!)

# Wait until dnsmasq answers.
for _ in $(seq 1 50); do
  if ip netns exec "$cli" dig +short +tries=1 +timeout=1 @10.53.0.1 chat.example.test A | grep -q 10.9.9.9; then break; fi
done

capture() {  # file, tcpdump arguments...
  local file=$1
  shift
  ip netns exec "$cli" tcpdump -U -n --immediate-mode "$@" -w "$work/$file" 'udp and port 53' 2>"$work/$file.log" &
  pids+=($!)
  until grep -q "listening on" "$work/$file.log"; do sleep 0.1; done
}

capture ethernet.pcap -i vc -s 1600
capture sll.pcap -i any -y LINUX_SLL -s 1600
capture sll2.pcap -i any -y LINUX_SLL2 -s 1600
capture snaplen.pcap -i vc -s 150

q() { ip netns exec "$cli" dig +tries=1 +timeout=2 "$@" >/dev/null || true; }
q @10.53.0.1 chat.example.test A
q @10.53.0.1 v6.example.test AAAA
q @fd53::1 both.example.test AAAA
q @10.53.0.1 www.chain.example.test A
q @10.53.0.1 www.chain.example.test CNAME
q @10.53.0.1 missing.example.test A
q @10.53.0.1 +bufsize=4096 big.example.test TXT

for p in "${pids[@]:1}"; do kill -INT "$p"; done
for p in "${pids[@]:1}"; do wait "$p" || true; done
for f in ethernet sll sll2 snaplen; do cp "$work/$f.pcap" "$here/$f.pcap"; done
echo "captures written to $here"
