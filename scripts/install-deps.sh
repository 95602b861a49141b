#!/usr/bin/env bash
# Installs the Debian packages the launcher needs to build, run and test; only the ones
# that are missing, so a second run does nothing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache g++ pkg-config mold
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libspdlog-dev libexpected-dev
  # Unicode case mapping and character properties of tool names
  libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the start-up benchmark's probe (X events, XTest, damage), which `make test` builds too
  libx11-dev libxtst-dev libxdamage-dev
  # https: the system's trust store; the TLS tests make their certificates with openssl
  ca-certificates openssl
  # application bundles: Info.plist, .icns icons (libicns only in tests), PNG, Base64
  libplist-dev libicns-dev libpng-dev libglib2.0-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  # the script host: CPython 3.11 (its standard library with sqlite3 comes along) and
  # JavaScriptCore; /usr/bin/python3 is what the tests and the benchmark compare with
  libpython3.11-dev libjavascriptcoregtk-4.1-dev python3
  # browser tests
  chromium
  # running under a virtual display, and the smoke test
  xvfb xauth dbus dbus-x11 xdotool imagemagick
  # the real-window tests' network namespace of their own (ip, to bring its loopback up)
  iproute2
  # a desktop's settings manager (XSETTINGS) for the caret-blinking test
  xsettingsd
  # driving the tray menu over the session bus in the desktop test (gdbus)
  libglib2.0-bin
  # a window manager for the window tests (stacking, keep-above, focus)
  openbox
  # Chinese texts in the web views (the page's own fonts have no CJK glyphs)
  fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js usually comes with the machine (with its own npm); Debian's is the fallback.
if ! command -v node > /dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
