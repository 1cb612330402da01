#!/bin/sh
# Runs a command in a network namespace of its own, with a veth pair, addresses and several hundred routes,
# so the network facts of c.sys are read from a known table without touching the machine's own.
exec unshare -n sh -c '
set -e
ip link set lo up
ip link add v0 type veth peer name v1
ip link set v0 address 02:ab:cd:00:00:01
ip addr add 10.9.0.1/24 brd + dev v0
ip addr add 10.9.1.1/24 brd + dev v0
ip -6 addr add fd00:9::1/64 dev v0 nodad
ip link set v0 up
ip link set v1 up
ip route add default via 10.9.0.2 metric 5
ip route add 10.1.2.3/32 via 10.9.0.2
i=0
while [ $i -lt 600 ]; do
  echo "route add 10.200.$((i / 200)).$((i % 200))/32 via 10.9.0.2 dev v0"
  i=$((i + 1))
done | ip -batch -
exec "$@"' sh "$@"
