#!/usr/bin/env bash
# The real launcher under Xvfb: first start shows the agreement window, declining it ends the
# program with exit code 0, an accepted agreement shows the launcher window, and where the user
# turned caret blinking off the shown launcher, its input focused, comes to rest.
# Usage: smoke.sh <velkin binary> <screenshot dir>
set -euo pipefail
exe="$1"
shots="${2:-${TMPDIR:-/tmp}}"

fail() { echo "FAIL: $*" >&2; exit 1; }

# One run: $1 label, $2 window title to wait for, $3 settings.json content or "", $4 "decline"
# to press the agreement's Decline button once the page shows (its exit code goes to $log.exit),
# or "rest" to wait for a second in which the web process's main thread, where every rendering
# update runs, woke at most 10 times (what it found goes to $log.rest); $5 GTK's settings.ini.
run_case() {
  local label="$1" title="$2" settings="$3" action="${4:-}" gtk="${5:-}"
  local home log
  home=$(mktemp -d)
  log="$home/velkin.log"
  mkdir -p "$home/config/wendrel/velkin"
  [ -n "$settings" ] && printf '%s' "$settings" > "$home/config/wendrel/velkin/settings.json"
  if [ -n "$gtk" ]; then
    mkdir -p "$home/config/gtk-3.0"
    printf '%s' "$gtk" > "$home/config/gtk-3.0/settings.ini"
  fi
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" NO_COLOR=1 \
    xvfb-run -n "$(( 100 + $$ % 800 ))" -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
      "$1" > "$2" 2>&1 &
      pid=$!
      # What the wait found is the record: a search of its own could die on a window destroyed
      # while it walks the tree (an X error ends xdotool), and report no window that is there.
      found=
      for _ in $(seq 1 150); do
        found=$(xdotool search --onlyvisible --name "$3" 2>/dev/null) && [ -n "$found" ] && break
        found=
        sleep 0.2
      done
      printf "%s" "$found" > "$2.windows"
      win=$(printf "%s\n" "$found" | head -n1)
      # The page needs a moment to render, longer on a loaded machine.
      for _ in $(seq 1 60); do
        sleep 0.5
        import -window root "$4" 2>/dev/null || continue
        spread=$(/usr/bin/convert "$4" -format "%[fx:standard_deviation]" info: 2>/dev/null || echo 0)
        awk -v s="$spread" "BEGIN { exit !(s > 0.01) }" && break
      done
      if [ "$5" = decline ]; then
        # Shift+Tab from the page start reaches the last enabled button: Decline, as Accept
        # waits for the end of the text.
        xdotool windowfocus --sync "$win" 2>/dev/null || true
        xdotool key --window "$win" shift+Tab Return
        code=running
        for _ in $(seq 1 100); do
          if ! kill -0 "$pid" 2>/dev/null; then code=0; wait "$pid" || code=$?; break; fi
          sleep 0.2
        done
        echo "$code" > "$2.exit"
      fi
      if [ "$5" = rest ]; then
        xdotool windowfocus --sync "$win" 2>/dev/null || true
        web=$(pgrep -P "$pid" -x WebKitWebProces | head -n1)
        wakes() {
          if [ -r "/proc/$web/status" ]; then awk "/ctxt_switches/ { n += \$2 } END { print n + 0 }" "/proc/$web/status"; else echo 0; fi
        }
        found="no web process"
        if [ "$(xdotool getwindowfocus 2>/dev/null)" != "$win" ]; then
          found="did not get the input focus"
        elif [ -n "$web" ]; then
          found="never rested"
          for second in $(seq 1 60); do
            before=$(wakes); sleep 1; woke=$(( $(wakes) - before ))
            if [ "$woke" -le 10 ]; then found="rested after $second s"; break; fi
            found="never rested: $woke wakes in the last second"
          done
        fi
        echo "$found" > "$2.rest"
      fi
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    ' _ "$exe" "$log" "$title" "$shots/velkin-smoke-$label.png" "$action" > "$home/xvfb.log" 2>&1
  grep -q "Running Velkin Launcher" "$log" || fail "$label: no start line"$'\n'"$(cat "$log")"
  local previous=0
  for state in "Initialized MCP state" "Initialized LLM state" "Initialized Script Run state" \
               "Initialized App Run state" "Initialized Settings state"; do
    local at
    at=$(grep -n "$state" "$log" | head -n1 | cut -d: -f1)
    [ -n "$at" ] || fail "$label: missing \"$state\""$'\n'"$(cat "$log")"
    [ "$at" -gt "$previous" ] || fail "$label: \"$state\" out of order"
    previous=$at
  done
  [ -s "$log.windows" ] || fail "$label: no visible window named \"$title\""$'\n'"$(cat "$log")"
  # The page rendered: the screenshot is not one flat colour.
  local spread
  spread=$(/usr/bin/convert "$shots/velkin-smoke-$label.png" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
  awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }' || fail "$label: the screen is blank (deviation $spread)"
  echo "$home/velkin.log"
}

first=$(run_case first-start "End User License Agreement" "")
grep -q "EULA not accepted, showing EULA window" "$first" || fail "first start: no agreement gate line"
echo "ok: first start shows the agreement window"

declined=$(run_case declined "End User License Agreement" "" decline)
grep -q "EULA declined, exiting application" "$declined" || fail "decline: no decline line"$'\n'"$(cat "$declined")"
[ "$(cat "$declined.exit")" = 0 ] || fail "decline: the launcher ended with \"$(cat "$declined.exit")\", not exit code 0"
echo "ok: declining the agreement ends the launcher with exit code 0"

accepted='{"general":{"defaultMode":"launcher","autoExecute":false,"resultsTime":0,"eulaAccepted":true},
"llm":{"requestTimeout":60,"models":[],"maxConversationHistory":3},
"appearance":{"theme":"light","accentColor":"#3b82f6","opacity":85,"blurIntensity":"medium"},
"advanced":{"maxResults":10,"debugMode":false}}'
second=$(run_case accepted "Velkin Launcher by Wendrel" "$accepted")
if grep -q "EULA not accepted" "$second"; then fail "accepted: agreement window opened"; fi
echo "ok: an accepted agreement shows the launcher window"

# WebKit with blinking off draws a frame every frame for as long as a field has the focus.
still=$(run_case blinking-off "Velkin Launcher by Wendrel" "$accepted" rest $'[Settings]\ngtk-cursor-blink=false\n')
grep -q "^rested" "$still.rest" || fail "blinking off: the shown launcher $(cat "$still.rest")"
echo "ok: with blinking off the shown launcher comes to rest ($(cat "$still.rest"))"
echo "4 passed, 0 failed"
