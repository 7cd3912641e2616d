#!/usr/bin/env bash
# Installs the page's npm packages from the committed lock file, only when
# node_modules does not already hold exactly that lock's packages: a stamp of
# the lock's hash is kept in node_modules. `npm ci` deletes and installs
# everything again, which costs seconds at every start and fails without a
# network even when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/../client/ui"
stamp=node_modules/.korvo-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund
echo "$want" >"$stamp"
