#!/usr/bin/env bash
# Installs what the build and the tests need; skips what is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 libsodium-dev libssl-dev libpq-dev postgresql
  libpugixml-dev libqpdf-dev qpdf libharfbuzz-dev fonts-liberation2 libpng-dev icc-profiles-free
  libzip-dev libcurl4-gnutls-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk
  libxml2-utils poppler-utils default-jre-headless libsaxonhe-java libpdfbox2-java libactivation-java libjaxb-api-java
  chromium
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev xvfb xauth minisign imagemagick
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

command -v node >/dev/null && command -v npm >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive; apt-get install -y -qq nodejs npm >/dev/null; }

# Node packages of the tests and the page (lockfiles pin the versions).
for dir in tests web bench; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "setup: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
