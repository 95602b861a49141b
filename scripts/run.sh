#!/usr/bin/env bash
# Starts the launcher built at $1; without a display, under Xvfb with a D-Bus session.
set -euo pipefail
exe="${1:-build/bin/velkin}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then exec dbus-run-session -- "$exe"; fi
  exec "$exe"
fi
echo "No display: starting the launcher under Xvfb (screen 1920x1080)."
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$exe"
