#!/usr/bin/env bash
# Installs what the build needs. Idempotent: does nothing when all is there.
# Debian/Ubuntu: apt-get (as root, or through sudo). macOS: Homebrew.
set -euo pipefail

DEB_PACKAGES=(build-essential cmake ninja-build pkg-config python3 libsqlite3-dev
  libpff-dev libbfio-dev libre2-dev libicu-dev libzip-dev zlib1g-dev libssl-dev
  nlohmann-json3-dev libexpected-dev libgtest-dev tzdata tmux)
BREW_FORMULAE=(cmake ninja pkg-config python sqlite libpff re2 icu4c libzip openssl@3
  nlohmann-json tl-expected googletest tmux)

case "$(uname -s)" in
  Darwin)
    if ! command -v brew >/dev/null; then
      echo "install-deps: Homebrew is needed (https://brew.sh), then rerun" >&2
      exit 1
    fi
    # libpff has no formula: build the 20180714 release from source and point
    # PKG_CONFIG_PATH at it (see README).
    brew install "${BREW_FORMULAE[@]/libpff/}" >/dev/null
    ;;
  Linux)
    missing=()
    for p in "${DEB_PACKAGES[@]}"; do
      if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
      fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
      exit 0
    fi
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "install-deps: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    ;;
  *)
    echo "install-deps: unsupported system $(uname -s)" >&2
    exit 1
    ;;
esac
