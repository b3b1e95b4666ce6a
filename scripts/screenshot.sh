#!/usr/bin/env bash
# Starts the program under Xvfb with a throwaway home, its catalogue served by
# the reference catalogue server (scripts/catalogue_server.py) with a CA made
# for the run, and saves a screenshot of the main window:
#   scripts/screenshot.sh [output.png [command...]]
# The command starts the program (the build folder's korvelssh by default); the
# installed program's screenshot (scripts/screenshot_installed.sh) passes the
# Exec= line of its menu entry. SHOT_WM names a window manager to start first,
# SHOT_SCREEN and SHOT_CROP change the screen size and the part kept.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-docs/screenshot.png}")"
build="$(realpath "${BUILD_DIR:-build}")"
program=("$build/korvelssh")
if (($# > 1)); then program=("${@:2}"); fi
scripts/install_missing.sh xvfb xauth imagemagick openssl

work=$(mktemp -d)
server_pid=""
cleanup() {
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A CA and a certificate for 127.0.0.1, for this run only.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.pem" -days 2 -subj "/CN=Screenshot CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
    -out "$work/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null

/usr/bin/python3 scripts/catalogue_server.py --cert "$work/server.pem" --key "$work/server.key" \
    --port 0 --envelope --lifetime 120 > "$work/server.out" &
server_pid=$!
for _ in $(seq 50); do grep -q '^PORT' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^PORT/ {print $2}' "$work/server.out")

mkdir -p "$work/home/.korvelssh" "$(dirname "$out")"
cat > "$work/home/.korvelssh/config.json" <<JSON
{"catalogue_url": "https://127.0.0.1:$port/korvel.cmds/commands.txt", "catalogue_ca_file": "$work/ca.pem"}
JSON

HOME="$work/home" SHOT_WM="${SHOT_WM:-}" SHOT_CROP="${SHOT_CROP:-1200x600+10+200}" \
    xvfb-run -a -s "-screen 0 ${SHOT_SCREEN:-1220x1100x24}" bash -c '
    out=$1
    shift
    if [[ -n "$SHOT_WM" ]]; then
        "$SHOT_WM" >/dev/null 2>&1 &
        sleep 1
    fi
    "$@" >/dev/null 2>&1 &
    pid=$!
    sleep "${SHOT_DELAY:-4}"
    import -window root -crop "$SHOT_CROP" "$out"
    kill $pid' screenshot "$out" "${program[@]}"
echo "saved $out"
