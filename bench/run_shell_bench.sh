#!/usr/bin/env bash
# Shell output speed: `seq 1 2000000` received through the session worker and
# through OpenSSH's `ssh -tt`, directly and through a jump host, against a
# throwaway local sshd (bench/local_sshd.sh). Runs the two clients alternately,
# RUNS times each (default 3), and prints the median receive time of each and
# their ratio (worker / OpenSSH; target: at most 1.2).
#
#   bench/run_shell_bench.sh            # BUILD_DIR (default build), RUNS, COUNT
# Run as root (the harness adds a user). Removes the server and user at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
runs=${RUNS:-3}
count=${COUNT:-2000000}

if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j2 --target benchmarks >/dev/null
bench=$(find "$build_dir" -type f -name bench_shell_output -perm -u+x | head -n1)
[[ -n $bench ]] || { echo "bench_shell_output was not built" >&2; exit 1; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT
eval "$(bench/local_sshd.sh start)"
trap 'rm -f "$results"; bench/local_sshd.sh stop "$KORVEL_SSHD_DIR"' EXIT

# One run; appends "path client receive_s total_s cpu_s" to the results.
measure() {
    local path=$1 client=$2 line
    local args=(--client "$client" --count "$count")
    [[ $path == jump ]] && args+=(--jump)
    line=$("$bench" "${args[@]}")
    echo "  $line" >&2
    field() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p" <<<"$line"; }
    echo "$path $client $(field receive_s) $(field total_s) $(field cpu_s)" >>"$results"
}

for path in direct jump; do
    for ((i = 1; i <= runs; i++)); do
        measure "$path" openssh
        measure "$path" worker
    done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() {  # path client column
    awk -v p="$1" -v c="$2" -v k="$3" '$1 == p && $2 == c { print $k }' "$results" | median
}

echo
echo "seq 1 $count, $runs runs each, medians in seconds. receive: command written -> end marker"
echo "read; total: client start -> end marker, login included; cpu: client-side CPU for the"
echo "whole run (worker process, or ssh + sshpass + reader). ratio = worker / OpenSSH."
ratio() { awk -v w="$1" -v o="$2" 'BEGIN { printf "%.2f", w / o }'; }
printf '%-7s %9s %9s %6s  %9s %9s %6s  %9s %9s %6s\n' path ssh_recv wkr_recv ratio \
    ssh_total wkr_total ratio ssh_cpu wkr_cpu ratio
for path in direct jump; do
    row=()
    for column in 3 4 5; do
        o=$(column_median "$path" openssh "$column")
        w=$(column_median "$path" worker "$column")
        row+=("$o" "$w" "$(ratio "$w" "$o")")
    done
    printf '%-7s %9.3f %9.3f %6s  %9.3f %9.3f %6s  %9.3f %9.3f %6s\n' "$path" "${row[@]}"
done
