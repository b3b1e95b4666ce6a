#!/usr/bin/env bash
# A picture of terminal mode against a real OpenSSH server: starts a throwaway
# sshd on 127.0.0.1 (bench/local_sshd.sh), builds and runs the window driver
# (bench_window_output --terminal --mode screenshot: the real main window in
# terminal mode, connected as the server manager connects it, `echo 中文测试`
# and `top -c` typed into the terminal view, top's colours on), saves the
# window and stops the server again.
#   bash scripts/screenshot_terminal.sh [output.png]   # as root; BUILD_DIR (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "run as root (a throwaway user and sshd are made)" >&2; exit 1; }
out="$(realpath -m "${1:-docs/screenshot-terminal.png}")"
build_dir=${BUILD_DIR:-build}

if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j2 --target bench_window_output >/dev/null
mkdir -p "$(dirname "$out")"
# The window is drawn offscreen and grabbed (Chinese needs a CJK font, such as
# fonts-wqy-microhei).
QT_QPA_PLATFORM=offscreen bench/local_sshd.sh run \
    "$build_dir/bench/bench_window_output" --terminal --mode screenshot --shot "$out"
echo "saved $out"
