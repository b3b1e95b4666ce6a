#!/usr/bin/env bash
# Screenshot of the installed package's program started from its menu entry:
# the Exec= line of the installed desktop entry, run by scripts/screenshot.sh
# under Xvfb with the openbox window manager, so that the title bar shows the
# window icon and title of the installed program.
#   scripts/screenshot_installed.sh [output.png]    (docs/installed.png by default)
# Install the package first: bash scripts/package.sh, then
# apt install ./build-package/korvelssh_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
entry=/usr/share/applications/com.example.korvelssh.desktop
if [[ ! -f "$entry" ]]; then
    echo "$entry is missing: install the package first" >&2
    exit 1
fi
scripts/install_missing.sh openbox
read -r -a command <<< "$(sed -n 's/^Exec=//p' "$entry")"
# openbox places the 1200x731 window with its frame at 39,179 on this screen.
SHOT_WM=openbox SHOT_SCREEN=1280x1300x24 SHOT_CROP=1204x754+38+179 \
    exec scripts/screenshot.sh "${1:-docs/installed.png}" "${command[@]}"
