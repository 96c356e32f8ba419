#!/usr/bin/env bash
# A machine of its own for the whole agent, made of namespaces, so that its kernel rules, its
# system folders and its traffic never touch the real machine's:
#
#   machine   network namespace "cvm<tag>" (veth 192.0.2.1/24, 2001:db8::1/64, loopback) and a
#             mount namespace where /etc, /root, /run, /usr, /var/lib and /var/log are overlays
#             whose changes land in <dir>/layers, without any agent state of the real machine;
#             the programs are in /usr/lib/corvane, as installed.
#   internet  network namespace "cvi<tag>" (veth 192.0.2.2/24, 2001:db8::2/64): hosts the agent
#             reaches directly.
#
#   sandbox.sh up DIR BUILD_DIR     makes both (needs root); BUILD_DIR holds the built programs
#   sandbox.sh machine DIR CMD...   runs CMD on the machine
#   sandbox.sh internet DIR CMD...  runs CMD in the internet namespace
#   sandbox.sh down DIR             ends every process of both, removes the namespaces, mounts
#                                   and DIR's layers (DIR itself stays, with what was copied out)
#
# DIR/layers/<folder>/upper shows what the machine wrote into each overlaid folder, for example
# DIR/layers/var-log/upper/corvane for the agent's logs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)

# The agent's installed files, from the build tree.
PROGRAMS=(daemon/corvaned helper/corvaneh clients/corvane diag/corvane-diag extension/corvane.proxy
          extension-control/libcorvanene.so)
OVERLAID=(/etc /root /run /usr /var/lib /var/log)
# What the real machine may hold of the agent; the machine starts without it.
HIDDEN=(/etc/xdg/corvane /etc/corvane /var/lib/corvane /var/log/corvane /run/corvane /root/.config/corvane
        /root/.local/share/corvane /usr/lib/corvane)

die() { echo "sandbox: $*" >&2; exit 1; }
names() {
  [ -f "$1/tag" ] || die "no sandbox in $1"
  tag=$(cat "$1/tag")
  machine_ns="cvm$tag"
  internet_ns="cvi$tag"
}
layer_of() { local f=${1#/}; echo "${f//\//-}"; }

up() {
  local dir=$1 build=$2
  [ "$(id -u)" = 0 ] || die "needs root (network and mount namespaces)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  build=$(cd "$build" && pwd)
  for p in "${PROGRAMS[@]}"; do [ -f "$build/$p" ] || die "$build/$p is not built"; done
  # Short enough for interface-free names, apart between concurrent runs.
  echo "$(( $$ % 100000 ))" > "$dir/tag"
  names "$dir"
  ip netns del "$machine_ns" 2>/dev/null || true
  ip netns del "$internet_ns" 2>/dev/null || true
  ip netns add "$machine_ns"
  ip netns add "$internet_ns"
  ip -n "$machine_ns" link set lo up
  ip -n "$internet_ns" link set lo up
  ip link add vm netns "$machine_ns" type veth peer name vi netns "$internet_ns"
  ip -n "$machine_ns" addr add 192.0.2.1/24 dev vm
  ip -n "$internet_ns" addr add 192.0.2.2/24 dev vi
  ip -n "$machine_ns" addr add 2001:db8::1/64 dev vm nodad
  ip -n "$internet_ns" addr add 2001:db8::2/64 dev vi nodad
  ip -n "$machine_ns" link set vm up
  ip -n "$internet_ns" link set vi up

  # A mount namespace kept by a file needs a private mount around that file.
  mkdir -p "$dir/ns" "$dir/layers"
  mount --bind "$dir/ns" "$dir/ns"
  mount --make-private "$dir/ns"
  touch "$dir/ns/mnt"
  # The layers live on a tmpfs of their own: an overlay cannot write onto every file system
  # (another overlay, as in a container, for one).
  mount -t tmpfs -o mode=0755 cvsandbox "$dir/layers"
  unshare --mount="$dir/ns/mnt" --propagation private true

  local script="set -e"
  for h in "${HIDDEN[@]}"; do
    for f in "${OVERLAID[@]}"; do
      [ "${h#"$f"/}" != "$h" ] || continue
      local opaque
      opaque="$dir/layers/$(layer_of "$f")/upper/${h#"$f"/}"
      mkdir -p "$opaque"
      python3 -c 'import os, sys; os.setxattr(sys.argv[1], "trusted.overlay.opaque", b"y")' "$opaque"
    done
  done
  for f in "${OVERLAID[@]}"; do
    local l
    l="$dir/layers/$(layer_of "$f")"
    script+="; mkdir -p $l/upper $l/work"
    script+="; mount -t overlay cvsandbox -o lowerdir=$f,upperdir=$l/upper,workdir=$l/work $f"
  done
  # The agent starts afresh: what the real machine holds of it is hidden, the real files stay.
  # Its folders are opaque in the upper layers (an overlay then shows none of the lower
  # folder), which, unlike removing them through the overlay, cannot race with programs of the
  # real machine that write there meanwhile.
  script+="; rm -f /run/corvane.*"
  # The programs where the service units expect them, each bound to its build, so that the
  # path a process runs from is the installed one.
  script+="; mkdir -p /usr/lib/corvane; chmod 0755 /usr/lib/corvane"
  for p in "${PROGRAMS[@]}"; do
    local name=${p##*/}
    script+="; touch /usr/lib/corvane/$name; mount --bind $build/$p /usr/lib/corvane/$name"
  done
  script+="; ln -sf /usr/lib/corvane/corvane-diag /usr/bin/corvane-diag"
  # The service manager, and the units as the packages install them.
  script+="; mkdir -p /usr/local/sbin /etc/systemd/system; cp $here/systemctl /usr/local/sbin/systemctl"
  for u in "$repo"/packaging/*.service "$repo"/extension/*.service; do
    [ -f "$u" ] && script+="; cp $u /etc/systemd/system/"
  done
  # The hosts of the demonstration, all on the internet side.
  script+="; printf '192.0.2.2 chat.ai.test denied.ai.test news.example.test\n' >> /etc/hosts"
  nsenter --mount="$dir/ns/mnt" sh -c "$script"
}

run_in() {
  local dir=$1 where=$2
  shift 2
  names "$dir"
  if [ "$where" = machine ]; then
    exec nsenter --net="/run/netns/$machine_ns" --mount="$dir/ns/mnt" -- \
      env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  fi
  exec ip netns exec "$internet_ns" "$@"
}

# The processes in a namespace, without this script and its caller (a test may keep a thread
# in the machine's namespace).
ours() {
  ip netns pids "$1" 2>/dev/null | grep -vx -e "$$" -e "$PPID" || true
}

down() {
  local dir=$1
  [ -f "$dir/tag" ] || return 0
  names "$dir"
  # Only what runs in our namespaces: everything the sandbox started, and nothing else.
  for ns in "$machine_ns" "$internet_ns"; do
    local pids
    pids=$(ours "$ns")
    [ -n "$pids" ] && kill $pids 2>/dev/null || true
  done
  for _ in $(seq 50); do
    [ -z "$(ours "$machine_ns")$(ours "$internet_ns")" ] && break
    sleep 0.1
  done
  for ns in "$machine_ns" "$internet_ns"; do
    local pids
    pids=$(ours "$ns")
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
  done
  ip netns del "$machine_ns" 2>/dev/null || true
  ip netns del "$internet_ns" 2>/dev/null || true
  # A mount still busy (a process of the machine not yet gone) is detached lazily, so nothing
  # of the sandbox stays mounted on the real machine.
  for m in "$dir/ns/mnt" "$dir/ns" "$dir/layers"; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  rm -f "$dir/tag"
}

case "${1:-}" in
  up) [ $# = 3 ] || die "usage: sandbox.sh up DIR BUILD_DIR"; up "$2" "$3" ;;
  machine | internet) [ $# -ge 3 ] || die "usage: sandbox.sh $1 DIR CMD..."; run_in "$2" "$1" "${@:3}" ;;
  down) [ $# = 2 ] || die "usage: sandbox.sh down DIR"; down "$2" ;;
  *) die "usage: sandbox.sh up|machine|internet|down DIR ..." ;;
esac
