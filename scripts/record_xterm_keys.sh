#!/bin/bash
# Records what xterm sends for each key, and what Qt under X11 reports for
# the same key, into tests/data/xterm_keys.tsv. Run by hand when the table
# needs new rows; it installs the packages it lacks. CI only reads the table.
#
# xterm runs with its defaults (modifyOtherKeys off) except for two
# resources: metaSendsEscape, so that Alt sends ESC before the key as the
# terminal view does (xterm -xrm 'XTerm*metaSendsEscape: true'), and
# omitTranslation, which leaves out the keys xterm keeps for itself (Alt+Return
# full screen, Shift+Page Up/Down scrolling, Shift+Insert paste, Shift+keypad
# +/- font size) so that they send their bytes as any other key does.
# Under Xvfb, xdotool types each row of scripts/xterm_keys/record.py, into
# xterm running `stty raw -echo; cat` and then into a small Qt program that
# prints key(), modifiers() and text() of each key event.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
table="$root/tests/data/xterm_keys.tsv"

# xset and xmodmap come with x11-xserver-utils, setxkbmap with x11-xkb-utils.
"$here/install_missing.sh" xterm xdotool xvfb xauth x11-xserver-utils x11-xkb-utils \
    g++ pkg-config python3 qtbase5-dev

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

g++ -std=c++17 -fPIC -O1 -o "$work/qt_key_probe" "$here/xterm_keys/qt_key_probe.cpp" \
    $(pkg-config --cflags --libs Qt5Widgets)

display=:$((90 + RANDOM % 400))
Xvfb "$display" -nolisten tcp -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xset q >/dev/null 2>&1 && break; sleep 0.1; done

# xterm in UTF-8, as the server's programs are.
export LC_ALL=C.UTF-8
xterm -xrm 'XTerm*metaSendsEscape: true' \
    -xrm 'XTerm*omitTranslation: fullscreen,paging,select,shift-fonts,scroll-lock' \
    -T record_xterm_keys -geometry 80x24+0+0 \
    -e sh -c "tty > '$work/xterm.tty'; stty raw -echo; exec cat > '$work/xterm.raw'" &
pids+=($!)
xterm_window=$(xdotool search --sync --name '^record_xterm_keys$' | head -1)
# The output file appears when cat starts, after stty.
while [ ! -e "$work/xterm.raw" ]; do sleep 0.1; done

QT_QPA_PLATFORM=xcb "$work/qt_key_probe" >"$work/qt.out" 2>"$work/qt.err" &
pids+=($!)
probe_window=$(xdotool search --sync --name '^qt_key_probe$' | head -1)
while ! grep -q ready "$work/qt.out"; do sleep 0.1; done

python3 "$here/xterm_keys/record.py" "$xterm_window" "$(cat "$work/xterm.tty")" \
    "$work/xterm.raw" "$probe_window" "$work/qt.out" "$table"
echo "wrote $table"
