#!/usr/bin/env bash
# Installs what the build needs. Idempotent: does nothing when all is there.
# Debian/Ubuntu: apt-get (as root, or through sudo). macOS: Homebrew.
# With --test also what only the tests need: Node.js and the npm packages
# of tests/wasm, and libc++ for the clang check of every source (scripts/test
# passes it; a build or the demo does not).
set -euo pipefail
with_test=0
if [ "${1:-}" = "--test" ]; then with_test=1; fi

DEB_PACKAGES=(build-essential cmake ninja-build pkg-config python3 libsqlite3-dev
  libpff-dev libbfio-dev libre2-dev libicu-dev libzip-dev libarchive-dev libexpat1-dev zlib1g-dev libssl-dev
  nlohmann-json3-dev libexpected-dev libgtest-dev tzdata clang-format clang libclang-rt-dev tmux)
BREW_FORMULAE=(cmake ninja pkg-config python sqlite libpff re2 icu4c libzip libarchive expat openssl@3
  nlohmann-json tl-expected googletest clang-format llvm node tmux)
root="$(cd "$(dirname "$0")/.." && pwd)"

# The store is read back in the tests with SQLite's WebAssembly build under
# Node.js, as the extension reads it; the package is pinned in
# tests/wasm/package-lock.json.
npm_packages() {
  if [ "$with_test" -eq 0 ]; then return; fi
  if [ ! -d "$root/tests/wasm/node_modules/@sqlite.org/sqlite-wasm" ]; then
    echo "install-deps: installing the npm packages of tests/wasm" >&2
    (cd "$root/tests/wasm" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

case "$(uname -s)" in
  Darwin)
    if ! command -v brew >/dev/null; then
      echo "install-deps: Homebrew is needed (https://brew.sh), then rerun" >&2
      exit 1
    fi
    # libpff has no formula: build the 20180714 release from source and point
    # PKG_CONFIG_PATH at it (see README).
    formulae=("${BREW_FORMULAE[@]/libpff/}")
    # Node.js is for the tests alone.
    if [ "$with_test" -eq 0 ]; then formulae=("${formulae[@]/node/}"); fi
    brew install ${formulae[@]} >/dev/null
    npm_packages
    ;;
  Linux)
    missing=()
    for p in "${DEB_PACKAGES[@]}"; do
      if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
      fi
    done
    # Node.js may come from Debian (nodejs + npm) or from NodeSource (one
    # nodejs package with npm inside): look for the commands.
    if [ "$with_test" -eq 1 ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
      missing+=(nodejs npm)
    fi
    # The sources are also compiled with clang and libc++, as on macOS.
    if [ "$with_test" -eq 1 ] && ! dpkg-query -W -f='${Status}' libc++-dev 2>/dev/null | grep -q 'install ok installed'; then
      missing+=(libc++-dev libc++abi-dev)
    fi
    if [ ${#missing[@]} -gt 0 ]; then
      SUDO=""
      if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
      echo "install-deps: installing ${missing[*]}" >&2
      export DEBIAN_FRONTEND=noninteractive
      $SUDO apt-get update -qq
      $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    npm_packages
    ;;
  *)
    echo "install-deps: unsupported system $(uname -s)" >&2
    exit 1
    ;;
esac
