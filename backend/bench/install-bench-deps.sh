#!/usr/bin/env bash
# Installs what only the benchmarks need: rofi, the peer the start-up figures are measured
# against, the X libraries of the start-up probe, and curl, the peer of the HTTP client's
# figures. Only the missing ones.
set -euo pipefail

packages=(rofi libx11-dev libxtst-dev libxdamage-dev xvfb dbus curl)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
