#!/bin/sh
# Runs a command in a network namespace of its own with the loopback interface up, so a test can make
# interfaces, addresses and routes without touching the machine's own.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
