#!/bin/sh
# Runs a command without the raw-network privilege (CAP_NET_RAW), even as root.
exec setpriv --bounding-set -net_raw --inh-caps -net_raw -- "$@"
