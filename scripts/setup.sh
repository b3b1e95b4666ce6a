#!/usr/bin/env bash
# Installs the Debian packages that are missing, then configures and builds.
#   scripts/setup.sh            program build packages
#   scripts/setup.sh --tests    also the packages the test peers and the package test need
#   scripts/setup.sh --package  also the tools that make the Debian package (scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config qtbase5-dev libsqlite3-dev libssh-dev
          libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev fonts-wqy-microhei
          qttranslations5-l10n)
packaging=(icoutils desktop-file-utils appstream lintian)
if [[ "${1:-}" == "--tests" ]]; then
    packages+=(python3-asyncssh python3-cryptography python3-pyftpdlib vsftpd openssl openssh-client xauth xvfb tmux
               "${packaging[@]}")
elif [[ "${1:-}" == "--package" ]]; then
    packages+=("${packaging[@]}")
fi

scripts/install_missing.sh "${packages[@]}"

build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j2
