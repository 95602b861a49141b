#!/usr/bin/env bash
# Starts the launcher built at $1.
set -euo pipefail
exe="${1:-build/bin/velkin}"
exec "$exe"
