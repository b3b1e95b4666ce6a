#!/usr/bin/env bash
# Several sessions on tabs: ten sessions against a throwaway OpenSSH server on
# 127.0.0.1, in the text view and in terminal mode, RUNS times each (default 3):
# what each idle session costs in memory, what ten idle sessions cost in CPU,
# and the longest the window stalls while the tabs are switched. Prints the
# runs' lines and a Markdown table of medians (gaps: the largest of the runs).
#
#   bash bench/run_tabs_bench.sh     # as root; BUILD_DIR (default build), RUNS, SECONDS_IDLE
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "run as root (a throwaway user and sshd are made)" >&2; exit 1; }
build_dir=${BUILD_DIR:-build}
runs=${RUNS:-3}
idle=${SECONDS_IDLE:-30}
cmake --build "$build_dir" -j2 --target bench_window_output >/dev/null
bin=$build_dir/bench/bench_window_output

sshd_dir=""
trap '[[ -n $sshd_dir ]] && bench/local_sshd.sh stop "$sshd_dir" || true' EXIT
eval "$(bench/local_sshd.sh start)"
sshd_dir=$KORVEL_SSHD_DIR
export KORVEL_SSHD_HOST KORVEL_SSHD_PORT KORVEL_SSHD_USER KORVEL_SSHD_PASSWORD
export QT_QPA_PLATFORM=offscreen

lines=()
for view in text terminal; do
    flag=()
    [[ $view == terminal ]] && flag=(--terminal)
    for ((i = 1; i <= runs; i++)); do
        line=$("$bin" "${flag[@]}" --mode tabs --sessions 10 --seconds "$idle" 2>"$sshd_dir/err" |
            grep '^mode=tabs' || true)
        if [[ -z $line ]]; then
            echo "run $i ($view) failed: $(grep -v propagateSizeHints "$sshd_dir/err" | tail -1)" >&2
            continue
        fi
        echo "$line"
        lines+=("$line")
    done
done

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
largest() { sort -n | tail -1; }
echo
echo "| view | memory per idle session | CPU, ten idle sessions | largest gap switching tabs | target | met |"
echo "|---|---|---|---|---|---|"
for view in text terminal; do
    rows=$(printf '%s\n' "${lines[@]}" | grep "view=$view " || true)
    [[ -n $rows ]] || continue
    mem=$(field rss_per_session_mb <<<"$rows" | median)
    cpu=$(field cpu_pct <<<"$rows" | median)
    gap=$(field switch_max_gap_ms <<<"$rows" | largest)
    met=$(awk -v m="$mem" -v c="$cpu" -v g="$gap" 'BEGIN { print (m < 15 && c < 0.5 && g < 50) ? "yes" : "no" }')
    echo "| $view | $mem MB | $cpu % of one core | $gap ms | < 15 MB, < 0.5 %, < 50 ms | $met |"
done
