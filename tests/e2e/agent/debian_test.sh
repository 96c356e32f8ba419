#!/usr/bin/env bash
# The whole agent as a Debian package on a booted Debian 12 machine (machine.sh), used by a
# normal desktop user. The package is made from the build folder, installed with apt, and the
# user alice (logged in, in the agent's group) runs the client without a desktop. Shown and
# checked: the units and the group the package installs, the sockets' folders and modes, the
# client reaching the daemon, the extension started by the client through polkit, alice's curl
# steered by the kernel rules through the tunnel to the local test gateway, an unmanaged host
# reached directly, a blocked host refused, `corvane-diag watch` for alice and not for the
# stranger bob, the connection log, and after `apt purge` the machine as it was.
#
#   debian_test.sh BUILD_DIR     as root. Prints what it shows and "N passed, N failed"; exits
#                                77 (skipped) where it cannot run, except on CI (CI=true),
#                                where that is a failure with the reason. KEEP=1 keeps the
#                                work folder (the logs).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
machine=$here/machine.sh
pass=0
fail=0

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: the whole-agent test cannot run here: $*"
    exit 1
  fi
  echo "SKIP: the whole-agent test $*"
  exit 77
}
ok() { echo "PASS: $*"; pass=$((pass + 1)); }
bad() { echo "FAIL: $*"; fail=$((fail + 1)); }
check() {  # check "what" CMD...: passes when CMD succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
say() { printf '\n== %s\n' "$*"; }
plain() { sed 's/\x1b\[[0-9;]*m//g; s/\r//g'; }

[ $# = 1 ] && [ -d "$1" ] || { echo "usage: debian_test.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
[ "$(id -u)" = 0 ] || skip "needs root (systemd-nspawn)"
for tool in systemd-nspawn debootstrap dpkg-deb cpack nsenter flock; do
  command -v "$tool" >/dev/null || skip "needs $tool (scripts/install-deps.sh)"
done
gateway=$build/tests/fixtures/gateway/corvane-test-gateway
for p in daemon/corvaned helper/corvaneh clients/corvane diag/corvane-diag extension/corvane.proxy \
         extension-control/libcorvanene.so tests/fixtures/gateway/corvane-test-gateway; do
  [ -e "$build/$p" ] || skip "needs the built programs ($build/$p is missing)"
done
[ -f "$build/CPackConfig.cmake" ] || skip "needs the package's configuration ($build/CPackConfig.cmake)"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-debian.XXXXXX")
chmod 0755 "$work"  # the machine's users read the test's files in it
box=$work/machine
mkdir -p "$work/t"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  "$machine" down "$box" >/dev/null 2>&1
  if [ -n "${KEEP:-}" ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

m() { "$machine" run "$box" "$@"; }
as_user() { m su -l "$1" -c "$2"; }
# A user without any session at the machine.
as_stranger() { m runuser -u "$1" -- "${@:2}"; }
await() {  # await SECONDS CMD...
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
client_gone() { ! m pgrep -u alice -x corvane >/dev/null; }
rules_gone() { ! m nft list table inet corvane >/dev/null 2>&1; }
# alice's curl of URL answers TEXT.
reaches() { [ "$(as_user alice "curl -sS --max-time 10 $1" 2>&1)" = "$2" ]; }
unit_file_has() { m systemctl cat "$1" | grep -q -- "$2"; }
refused_by_polkit() {
  local out
  out=$(m runuser -u "$1" -- systemctl --no-ask-password "${@:2}" 2>&1) && return 1
  grep -q 'Interactive authentication required' <<<"$out"
}
# The machine's files and state that the package may touch; the same before install and
# after purge. Package databases, logs of apt and dpkg, the journal and the users' homes are
# left out.
state() {
  m sh -c 'find /etc /usr /lib /var /run -xdev \
      \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \
         -o -path /run/user -o -path /run/systemd -o -path /run/log -o -path /var/lib/systemd \
         -o -path /run/udev -o -path /var/tmp -o -path /run/dbus -o -path /run/mount \
         -o -path /etc/ld.so.cache \) -prune -o -printf "%p %m %u:%g\n" | sort
    echo "groups: $(cut -d: -f1 /etc/group | sort | paste -sd " ")"
    echo "units: $(systemctl list-unit-files --no-legend "corvane*" | paste -sd " ")"
    echo "kernel rules: $(nft list tables | paste -sd " ")"'
}

say "Making the package from $build"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  tail -n 30 "$work/cpack.log"
  echo "FAIL: the package could not be made"
  exit 1
fi
deb=$(ls "$work"/pkg/corvane_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no package made"; exit 1; }
cp "$deb" "$work/t/corvane.deb"
echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"
dpkg-deb -f "$deb" Package Version Depends | sed 's/^/  /'

say "The machine: Debian 12 booted with systemd (tree in ${CORVANE_MACHINE_CACHE:-/var/cache/corvane-test})"
"$machine" tree || { echo "FAIL: the machine's tree could not be made"; exit 1; }
# The packages of the libraries that the programs (a sanitizer build's package does not name
# them) and the test gateway, which runs on the machine too, need.
gateway_libs=$(for p in "$gateway" "$build"/daemon/corvaned "$build"/helper/corvaneh "$build"/clients/corvane \
                 "$build"/diag/corvane-diag "$build"/extension/corvane.proxy "$build"/extension-control/libcorvanene.so; do
  ldd "$p"
done | awk '/=> \//{print $3}' | sort -u | while read -r lib; do
  lib=$(realpath "$lib")  # dpkg knows it by one of its merged-/usr names
  dpkg -S "$lib" 2>/dev/null || dpkg -S "${lib#/usr}" 2>/dev/null
done | cut -d: -f1 | sort -u | paste -sd, | sed 's/,/, /g')
"$machine" deps "$deb" "$gateway_libs" ||
  { echo "FAIL: the package's dependencies could not be added to the tree"; exit 1; }
if ! "$machine" up "$box" --bind="$work/t:/opt/t" --bind-ro="$here:/opt/agent-test" \
     --bind-ro="$gateway:/opt/corvane-test-gateway"; then
  echo "FAIL: the machine did not boot (console: $box/console.log)"
  exit 1
fi
m sh -c 'echo "$(. /etc/os-release; echo $PRETTY_NAME), PID 1: $(cat /proc/1/comm), $(systemctl is-system-running)"'

say "The internet (a network namespace at 192.0.2.2) and the local test gateway on 127.0.0.1:8443"
m sh -c 'set -e
  ip netns add internet
  ip link add vm type veth peer name vi netns internet
  ip addr add 192.0.2.1/24 dev vm; ip link set vm up; ip link set lo up
  ip -n internet addr add 192.0.2.2/24 dev vi; ip -n internet link set vi up; ip -n internet link set lo up
  printf "192.0.2.2 chat.ai.test denied.ai.test news.example.test\n" >>/etc/hosts' ||
  { echo "FAIL: the machine's network could not be made"; exit 1; }
m sh -c 'ip netns exec internet python3 /opt/agent-test/origin.py 0.0.0.0 80 direct >/var/tmp/internet.log 2>&1 &
  python3 /opt/agent-test/origin.py 127.0.0.1 80 behind >/var/tmp/behind.log 2>&1 &
  mkdir -p /var/tmp/gw && cd /var/tmp/gw &&
  /opt/corvane-test-gateway --listen 127.0.0.1:8443 --dir /opt/agent-test/gateway --tunnel --connect-proxy \
    --managed chat.ai.test --managed denied.ai.test --block denied.ai.test:80 \
    --token-out token --ca-out ca.pem --record-out record >gateway.log 2>&1 &'
if ! await 30 m grep -q serving /var/tmp/internet.log || ! await 30 m grep -q serving /var/tmp/behind.log ||
   ! await 30 m test -s /var/tmp/gw/ca.pem || ! await 30 m grep -q '^https://' /var/tmp/gw/gateway.log; then
  m cat /var/tmp/internet.log /var/tmp/behind.log /var/tmp/gw/gateway.log
  echo "FAIL: the web sites or the test gateway did not start"
  exit 1
fi
# The organisation's settings, as an administrator puts them on the machine: the gateway's
# token and CA, which the machine trusts.
m sh -c 'install -D -m 0600 /var/tmp/gw/token /etc/corvane/token
  install -D -m 0644 /var/tmp/gw/ca.pem /etc/corvane/gateway-ca.pem
  install -D -m 0644 /var/tmp/gw/ca.pem /usr/local/share/ca-certificates/corvane-test-gateway.crt
  update-ca-certificates >/dev/null 2>&1'
echo "an MCP server set up for an AI application in alice's home, for the scanner to find"
as_user alice "install -D -m 0644 /opt/agent-test/mcp.json ~/.quillo/mcp.json"
check "before the agent, the managed name is reached directly" \
  test "$(as_user alice 'curl -sS --max-time 10 http://chat.ai.test/')" = "direct: chat.ai.test"
state >"$work/state.before"

say "apt install ./corvane.deb"
if ! m env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /opt/t/corvane.deb \
    >"$work/apt-install.log" 2>&1; then
  tail -n 30 "$work/apt-install.log"
  echo "FAIL: the package did not install"
  exit 1
fi
grep -E '^(Setting up|Unpacking) corvane' "$work/apt-install.log"
check "the package made the group corvane" m getent group corvane
for u in corvaned.service corvaneh.service corvane.proxy.service; do
  check "$u is installed and enabled" test "$(m systemctl is-enabled "$u" 2>&1)" = enabled
done
check "the daemon's unit runs it in service mode" unit_file_has corvaned.service 'corvaned agent --service-mode'
check "the extension's unit gives the broker the group corvane" unit_file_has corvane.proxy.service '--client-group corvane'
check "the polkit rule is installed" m test -f /usr/share/polkit-1/rules.d/50-corvane.rules
check "the client starts with desktop sessions" m test -f /etc/xdg/autostart/corvane.desktop
m usermod -aG corvane alice
echo "alice joins the group corvane; bob does not"
# The menu-bar client reads the token file too: the administrator lets the group read it.
m chgrp corvane /etc/corvane/token
m chmod 0640 /etc/corvane/token

say "The agent's settings (/etc/xdg/corvane/corvane.yaml), then the daemon and the helper"
m install -m 0644 /opt/agent-test/corvane.yaml /etc/xdg/corvane/corvane.yaml
grep -v '^#' "$here/corvane.yaml"
m systemctl restart corvaned.service corvaneh.service
m systemctl show -p ActiveState -p MainPID corvaned.service corvaneh.service | paste -sd ' '
await 30 m test -S /run/corvane/corvane.sock || bad "the menu-bar socket did not appear"
await 30 m test -S /run/corvane/watch/diagnostics.sock || bad "the watch socket did not appear"
m stat -c '%n %U:%G %a' /run/corvane /run/corvane/watch /run/corvane/watch/diagnostics.sock /run/corvane/corvane.sock 2>&1
check "/run/corvane stays open to every user after the daemon started" \
  test "$(m stat -c '%U:%G %a' /run/corvane)" = "root:root 755"
check "the watch socket's folder is its own: root:corvane 0750" \
  test "$(m stat -c '%U:%G %a' /run/corvane/watch)" = "root:corvane 750"
check "the menu-bar socket is open to every user (the daemon checks its peers)" \
  test "$(m stat -c '%a' /run/corvane/corvane.sock)" = 777

say "alice logs in (a session on seat0 with its user bus) and the client starts without a desktop"
mkfifo -m 0666 "$work/t/client.in"
exec 7<>"$work/t/client.in"
m sh -c 'XDG_SEAT=seat0 XDG_SESSION_TYPE=tty XDG_SESSION_CLASS=user su -l alice -c \
  "exec env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR /usr/lib/corvane/corvane systray" </opt/t/client.in >/opt/t/client.log 2>&1 &'
await 20 m sh -c 'loginctl list-sessions --no-legend | grep -q " alice "'
m loginctl list-sessions --no-legend | plain
session=$(m loginctl list-sessions --no-legend | awk '$3 == "alice" {print $1; exit}')
[ -n "$session" ] && m loginctl show-session "$session" -p Seat -p Active -p Remote -p Type | paste -sd ' '
check "alice has her user manager and session bus" test "$(m systemctl --user -M alice@ is-system-running 2>&1)" = running

say "The client asks for the extension: its service started by alice through polkit"
if await 120 m nft list table inet corvane; then
  ok "the extension's service is running with its kernel rules"
else
  bad "the extension's service did not start"
  m journalctl -b --no-pager -n 40 -u corvane.proxy.service -u corvaned.service | plain
  plain <"$work/t/client.log" | tail -n 30
fi
m journalctl -b --no-pager -o cat _COMM=systemd -u corvane.proxy.service | grep -m1 'Started' || true
check "bob, with no session and not in the group, may not start it" refused_by_polkit bob restart corvane.proxy.service
check "alice may restart the extension" m runuser -u alice -- systemctl --no-ask-password restart corvane.proxy.service
check "and nothing else of systemd" refused_by_polkit alice restart corvaned.service
await 60 m nft list table inet corvane || bad "the rules did not come back after the restart"
await 30 m grep -q '^CONNECT 127.0.0.1:8443' /var/tmp/gw/record || echo "(the tunnel is not up yet: the gateway's proxy stands in)"
echo "the extension's kernel rules (table inet corvane, chain output):"
m nft list chain inet corvane output 2>&1 | sed -n '/hook/,/}/p' | head -n 12

say "alice's curl, steered by the kernel rules (no proxy set anywhere)"
out=$(as_user alice 'curl -sS --max-time 20 http://chat.ai.test/' 2>&1)
echo "chat.ai.test (managed):      $out"
check "a managed host is carried through the tunnel to the site behind the gateway" test "$out" = "behind: chat.ai.test"
out=$(as_user alice 'curl -sS --max-time 20 http://news.example.test/' 2>&1)
echo "news.example.test (other):   $out"
check "an unmanaged host is reached directly" test "$out" = "direct: news.example.test"
out=$(as_user alice 'curl -sS --max-time 20 -w " (HTTP %{http_code})" http://denied.ai.test/' 2>&1)
echo "denied.ai.test (blocked):    $out"
check "a host the gateway blocks is refused with its block page" test "$out" = "blocked by the organisation's policy
 (HTTP 403)"
check "the gateway saw the tunnel and a stream for chat.ai.test" m grep -q 'tunnel stream to chat.ai.test:80' /var/tmp/gw/record

say "corvane-diag watch: alice (group corvane) sees the flows; bob is refused"
m sh -c 'su -l alice -c "timeout 25 corvane-diag watch --closed --host chat.ai.test" >/var/tmp/watch.log 2>&1 &'
seen=""
for _ in $(seq 10); do
  as_user alice 'curl -s --max-time 10 -o /dev/null http://chat.ai.test/'
  if m grep -q chat.ai.test /var/tmp/watch.log; then seen=yes; break; fi
  sleep 1
done
m cat /var/tmp/watch.log | plain | head -n 5
check "alice's watch shows her flow to chat.ai.test" test -n "$seen"
out=$(as_stranger bob corvane-diag watch 2>&1)
echo "bob: $out" | plain | head -n 3
check "bob's watch is refused" grep -q 'not permitted to watch connections' <<<"$out"

say "The connection log (/var/log/corvane/corvane.connections.log)"
m sh -c 'grep "Connection closed" /var/log/corvane/corvane.connections.log | tail -n 4' | plain | cut -c1-220
conn_line=$(m grep 'Connection closed' /var/log/corvane/corvane.connections.log | grep -m1 'host=chat.ai.test')
for want in entry=shim ip=192.0.2.2 process=curl decision=Proxy "vantry-tunnel chat.ai.test:80 ok"; do
  check "the managed flow's line has $want" grep -q -- "$want" <<<"$conn_line"
done

say "The client's status (its menu)"
echo menu >&7
await 20 grep -q '"Proxy: ' "$work/t/client.log" || true
plain <"$work/t/client.log" | sed -n '/^item/,$p' | grep -v ' DBG \| INF \| WRN ' | head -n 12
check "the client shows the proxy enforced" grep -q '"Proxy: Enforced"' "$work/t/client.log"

say "What the gateway received: the discovery report (its scanner reports 1 to 60 s after it starts)"
if await 90 m grep -q agentdiscovery /var/tmp/gw/record; then
  m grep -m1 agentdiscovery /var/tmp/gw/record | cut -c1-300
  check "the report names alice's MCP server" m sh -c 'grep agentdiscovery /var/tmp/gw/record | grep -q "@quillo/files-server"'
else
  bad "no discovery report reached the gateway"
fi
# DNS monitoring is off in this configuration: the steered host is reported by the shim.
check "the steered host is reported as visited" \
  await 90 m sh -c 'grep "^POST /_pellory/visitedurls" /var/tmp/gw/record | grep -q chat.ai.test'
check "the helper took its settings from the daemon" \
  await 20 m grep -q 'Updated config' /var/log/corvane/corvane.monitor.log

say "Without the daemon the rules go; started again, it brings them back"
m systemctl stop corvaneh.service corvaned.service
check "the daemon stopped, its rules are gone" await 20 rules_gone
check "the managed name is reached directly" reaches http://chat.ai.test/ "direct: chat.ai.test"
m systemctl start corvaned.service corvaneh.service
check "started again, a managed host is carried through the tunnel" await 60 reaches http://chat.ai.test/ "behind: chat.ai.test"

say "apt purge corvane"
exec 7>&-  # the client ends with its input
await 10 client_gone || m pkill -u alice -x corvane
m systemctl stop "session-$session.scope" 2>/dev/null || true
# The token file was the administrator's before the agent; it is given back to root alone.
m chgrp root /etc/corvane/token
m chmod 0600 /etc/corvane/token
if ! m env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q corvane >"$work/apt-purge.log" 2>&1; then
  tail -n 30 "$work/apt-purge.log"
  bad "the package did not purge"
fi
grep -E '^(Removing|Purging) ' "$work/apt-purge.log"
state >"$work/state.after"
if diff "$work/state.before" "$work/state.after" >"$work/state.diff"; then
  ok "the machine is as it was: no file, unit, socket, group or kernel rule of the agent is left"
else
  bad "purge left something behind:"
  head -n 40 "$work/state.diff"
fi
check "the managed name is reached directly again" \
  test "$(as_user alice 'curl -sS --max-time 10 http://chat.ai.test/')" = "direct: chat.ai.test"

echo
echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
