#!/usr/bin/env bash
# Builds the Debian package: the program in packaged mode (data in the user's
# home) with its menu entry, icons, AppStream metainfo and manual page, made by
# CPack from the install rules, then checks it with lintian.
#   scripts/package.sh     ->  build-package/korvelssh_<version>_<arch>.deb
# BUILD_DIR changes the build folder. Only the program is compiled (no tests).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build-package}"
BUILD_DIR="$build_dir" BUILD_TYPE=None \
    CMAKE_ARGS="-DKORVEL_PACKAGED=ON -DKORVEL_DEB=ON -DKORVEL_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr" \
    scripts/setup.sh --package

rm -f "$build_dir"/korvelssh_*.deb
(cd "$build_dir" && cpack -G DEB)
deb=$(ls "$build_dir"/korvelssh_*.deb)

lintian --fail-on error,warning "$deb"
echo "built $deb"
