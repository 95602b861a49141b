#!/bin/sh
# Runs a real-window test (the command line given) in a network namespace and an X socket folder
# of its own, where the system allows them (as root): the launchers it starts then hold the
# built-in server's port, and its X servers their display numbers, whatever else runs on the
# machine (another checkout's tests among them). Elsewhere the test runs as it is.
#
#   isolated.sh node <test.mjs> <velkin binary> [screenshot dir]
if [ "$(id -u)" -eq 0 ] && command -v ip > /dev/null && unshare -n -m true 2> /dev/null; then
  exec unshare -n -m -- sh -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' sh "$@"
fi
exec "$@"
