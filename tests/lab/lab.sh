#!/bin/sh
# Network lab by hand: namespaces on one broadcast segment, so that senders, receivers and
# browsers can be run between "computers" without any traffic on this machine's own network.
# Needs root and iproute2.
#
#   tests/lab/lab.sh up NAME [HOSTS] [IFNAME]   make NAME-h1..NAME-hHOSTS (default 2) on one segment
#                                               through a bridge in NAME-sw; host i gets IFNAME
#                                               (default eth0) with 10.250.0.i/24 and broadcast
#   tests/lab/lab.sh exec NAME HOST CMD...      run CMD inside NAME-hHOST (e.g. 1)
#   tests/lab/lab.sh down NAME                  remove everything of NAME
#   tests/lab/lab.sh list                       show lab namespaces
#
# Example:
#   tests/lab/lab.sh up demo 2 wlan0
#   tests/lab/lab.sh exec demo 1 build/app/quorvine ...   # a sender in host 1
#   tests/lab/lab.sh exec demo 2 ip -br addr              # host 2 sees 10.250.0.2 on wlan0
#   tests/lab/lab.sh down demo
#
# `up` removes what it made when any step fails. Namespace names start with "qvman-" so that the
# test programs' own cleanup (which handles "qvlab-") never touches a lab made by hand.
set -eu

usage() {
  sed -n '2,14p' "$0" >&2
  exit 2
}

ns_prefix() { echo "qvman-$1"; }

down() {
  prefix=$(ns_prefix "$1")
  for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix-" || true); do
    ip netns del "$ns" 2>/dev/null || true
  done
}

up() {
  name=$1
  hosts=${2:-2}
  ifname=${3:-eth0}
  prefix=$(ns_prefix "$name")
  if ip netns list | awk '{print $1}' | grep -q "^$prefix-"; then
    echo "lab $name exists; run: $0 down $name" >&2
    exit 1
  fi
  trap 'echo "lab: setting up $name failed; removing it" >&2; down "$name"' EXIT
  sw="$prefix-sw"
  ip netns add "$sw"
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
  i=1
  while [ "$i" -le "$hosts" ]; do
    ns="$prefix-h$i"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # Both ends are made inside their namespaces; the root namespace never holds them.
    ip link add "$ifname" netns "$ns" type veth peer name "p$i" netns "$sw"
    ip -n "$sw" link set "p$i" master br0
    ip -n "$sw" link set "p$i" up
    ip -n "$ns" addr add "10.250.0.$i/24" broadcast + dev "$ifname"
    ip -n "$ns" link set "$ifname" up
    echo "$ns: $ifname 10.250.0.$i/24"
    i=$((i + 1))
  done
  trap - EXIT
}

[ $# -ge 1 ] || usage
cmd=$1
shift
case "$cmd" in
  up)
    [ $# -ge 1 ] || usage
    up "$@"
    ;;
  down)
    [ $# -eq 1 ] || usage
    down "$1"
    ;;
  exec)
    [ $# -ge 3 ] || usage
    name=$1
    host=$2
    shift 2
    exec ip netns exec "$(ns_prefix "$name")-h$host" "$@"
    ;;
  list)
    ip netns list | grep -E '^qv(man|lab)-' || true
    ;;
  *)
    usage
    ;;
esac
