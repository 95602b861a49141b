#!/bin/sh
# Runs a GUI test binary on a private X server with a window manager (openbox: keep-above,
# stacking and focus are the window manager's), inside a D-Bus session of its own. The
# test waits for the window manager itself. Listing the cases needs none of it.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
export NO_AT_BRIDGE=1
# -a looks upwards from -n for a free display; a start spread by process id keeps parallel
# suites from racing for the same one.
exec xvfb-run -n "$(( 100 + $$ % 800 ))" -a -s "-screen 0 1280x1024x24" dbus-run-session -- sh -c '
  rc="$1"
  shift
  openbox --config-file "$rc" > /dev/null 2>&1 &
  wm=$!
  "$@"
  code=$?
  kill "$wm" 2> /dev/null
  wait "$wm" 2> /dev/null
  exit "$code"
' _ "$here/openbox-rc.xml" "$@"
