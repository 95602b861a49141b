#!/usr/bin/env bash
# The real launcher on a private X server in its own D-Bus session, as a user and a tray host
# meet it: the default hot key (Super+grave) hides and shows the launcher window, the tray
# icon's activation toggles it, the tray menu's "Settings" opens the settings window and
# "Quit" ends the process with exit code 0. The menu is driven over the session bus, the way
# a StatusNotifier host drives it. Usage: launcher_desktop.sh <velkin binary>
set -euo pipefail

fail() { echo "FAIL: $*" >&2; [ -n "${log:-}" ] && [ -f "$log" ] && tail -n 40 "$log" >&2; exit 1; }

# Waits up to 30 s for the command to succeed.
until_ok() {
  for _ in $(seq 1 150); do
    if "$@" > /dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# A search dies on an X error when a window it walks past is destroyed meanwhile: the launcher
# is hidden only where a search ended without a word and found nothing.
launcher_search() { xdotool search --onlyvisible --name "^Velkin Launcher by Wendrel$" 2>&1 || true; }
launcher_visible() { launcher_search | grep -qx "[0-9][0-9]*"; }
launcher_hidden() { [ -z "$(launcher_search)" ]; }

if [ "${1:-}" != "--inside" ]; then
  home=$(mktemp -d)
  # WebKit's helper processes may still write their caches there a moment after the
  # launcher has ended; the verdict is in by then and must not hang on the clean-up.
  cleanup() {
    for _ in $(seq 1 50); do
      rm -rf "$home" 2> /dev/null && return 0
      sleep 0.1
    done
    return 0
  }
  trap cleanup EXIT
  mkdir -p "$home/config/wendrel/velkin" "$home/run"
  chmod 700 "$home/run"
  printf '%s' '{"general":{"defaultMode":"launcher","autoExecute":false,"resultsTime":0,"eulaAccepted":true},
"llm":{"requestTimeout":60,"models":[],"maxConversationHistory":3},
"appearance":{"theme":"light","accentColor":"#3b82f6","opacity":85,"blurIntensity":"medium"},
"advanced":{"maxResults":10,"debugMode":true}}' > "$home/config/wendrel/velkin/settings.json"
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" NO_COLOR=1 NO_AT_BRIDGE=1 \
    xvfb-run -n "$(( 100 + $$ % 800 ))" -a -s "-screen 0 1920x1080x24" \
    dbus-run-session -- "$0" --inside "$1" "$home" 2> >(grep -v '^dbus-daemon' >&2)
  exit $?
fi

exe="$2"
log="$3/velkin.log"
# The settings' debug mode sets the log filter once they are loaded, so the tray and window
# steps log at debug and a failure shows which step was reached.
"$exe" > "$log" 2>&1 &
pid=$!

until_ok grep -q "System tray setup completed successfully" "$log" || fail "no tray"
until_ok grep -q "Successfully set up default global shortcut: 'cmd+\`'" "$log" || fail "no default shortcut"
until_ok launcher_visible || fail "the launcher window never showed"
# The launcher's page, once it has started, registers the hot key again and shows its window:
# a toggle before that would be undone by it. Debug mode (in the settings above) logs the show.
until_ok grep -q "Successfully registered global shortcut: 'cmd+\`'" "$log" || fail "the page never registered the hot key"
until_ok grep -q "Showing window: main" "$log" || fail "the page never showed its window"

# The launcher's connection on the session bus: the one whose process is ours.
bus=""
find_bus() {
  for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
                  --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
              --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null | sed -n 's/.*uint32 \([0-9]*\).*/\1/p' || true)
    if [ "$owner" = "$pid" ]; then bus="$name"; fi
  done
  [ -n "$bus" ]
}
until_ok find_bus || fail "the launcher is not on the session bus"
item=/org/ayatana/NotificationItem/velkin_launcher

# The first key xdotool sends switches the X server's keyboard to its XTEST device, and the
# launcher hears that the keyboard changed: keybinder ungrabs its keys and grabs them again,
# and a key pressed in between goes to the window instead. A lone Shift makes the switch
# first; a call over the session bus, answered on the launcher's main loop after the notice
# it has already been sent, lets that loop handle it before the hot key comes.
xdotool key shift
until_ok gdbus call --session --dest "$bus" --object-path "$item" --method org.freedesktop.DBus.Properties.Get \
  org.kde.StatusNotifierItem Title || fail "the tray icon does not answer on the session bus"

xdotool key super+grave
until_ok launcher_hidden || fail "Super+grave did not hide the launcher"
xdotool key super+grave
until_ok launcher_visible || fail "Super+grave did not show the launcher again"
echo "ok: the default hot key hides and shows the launcher"

gdbus call --session --dest "$bus" --object-path "$item" --method org.freedesktop.DBus.Properties.Get \
  org.kde.StatusNotifierItem Title | grep -q "Velkin Launcher" || fail "the tray icon has not its tooltip as title"
gdbus call --session --dest "$bus" --object-path "$item" --method org.freedesktop.DBus.Properties.Get \
  org.kde.StatusNotifierItem IconName | grep -q "tray-icon" || fail "the tray icon has no image"
[ -s "$3/run/velkin-launcher/tray-icon.png" ] || fail "the tray icon's image was not written"

gdbus call --session --dest "$bus" --object-path "$item" --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 > /dev/null
until_ok launcher_hidden || fail "the icon's activation did not hide the launcher"
gdbus call --session --dest "$bus" --object-path "$item" --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 > /dev/null
until_ok launcher_visible || fail "the icon's activation did not show the launcher again"
echo "ok: the tray icon's activation toggles the launcher"

layout=$(gdbus call --session --dest "$bus" --object-path "$item/Menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
entry() { { grep -o "<([0-9]*, {[^}]*'label': <'$1'>" <<< "$layout" || true; } | grep -o '^<([0-9]*' | tr -d '<(' || true; }
settings=$(entry Settings)
quit=$(entry Quit)
[ -n "$settings" ] && [ -n "$quit" ] || fail "the tray menu lacks Settings or Quit: $layout"
for label in Open Settings Help Quit; do
  [ -n "$(entry "$label")" ] || fail "the tray menu has no $label"
done

gdbus call --session --dest "$bus" --object-path "$item/Menu" --method com.canonical.dbusmenu.Event \
  "$settings" clicked '<0>' 0 > /dev/null
until_ok xdotool search --onlyvisible --name "Settings" || fail "Settings did not open the settings window"
echo "ok: the tray menu's Settings opens the settings window"

gdbus call --session --dest "$bus" --object-path "$item/Menu" --method com.canonical.dbusmenu.Event \
  "$quit" clicked '<0>' 0 > /dev/null || true
code=0
wait "$pid" || code=$?
[ "$code" -eq 0 ] || fail "Quit ended the launcher with exit code $code"
grep -q "Quitting application via tray menu" "$log" || fail "no quit line"
echo "ok: the tray menu's Quit ends the launcher with exit code 0"
echo "4 passed, 0 failed"
