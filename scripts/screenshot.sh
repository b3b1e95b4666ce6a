#!/usr/bin/env bash
# Starts the program under Xvfb with a throwaway home and saves a screenshot
# of the main window:  scripts/screenshot.sh [output.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/screenshot.png}"
for p in xvfb xauth imagemagick; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ -n "${missing[*]:-}" ]]; then
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$(dirname "$out")"
HOME="$home" xvfb-run -a -s "-screen 0 1220x1100x24" bash -c '
    "'"${BUILD_DIR:-build}"'/korvelssh" >/dev/null 2>&1 &
    pid=$!
    sleep "${SHOT_DELAY:-4}"
    import -window root -crop 1200x735+10+200 "'"$out"'"
    kill $pid'
echo "saved $out"
