#!/bin/sh
# Runs a GUI test binary on a private X server (24-bit, so screenshots have colour) inside
# a D-Bus session of its own. Listing the cases needs neither.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
# -a looks upwards from -n for a free display; a start spread by process id keeps parallel
# suites from racing for the same one.
# No accessibility bus: nothing here needs it, and it only adds noise.
export NO_AT_BRIDGE=1
# -r: no key repeat, so that a key a starved xdotool holds past the delay is pressed once.
exec xvfb-run -n "$(( 100 + $$ % 800 ))" -a -s "-screen 0 1280x1024x24 -r" dbus-run-session -- "$@"
