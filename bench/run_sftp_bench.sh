#!/usr/bin/env bash
# SFTP download speed: a tree of about 100 MB (4 files of 20 MiB, 400 files of
# 50 KiB in 20 folders) fetched by SftpTransfer on the session worker's
# connection and by OpenSSH's `sftp -r`, directly and through a jump host,
# from a throwaway local sshd (bench/local_sshd.sh). Runs the two clients
# alternately, RUNS times each (default 3), checks every copy with diff -r, and
# prints the medians and the ratio worker / OpenSSH (target: at most 1.0).
#
#   bench/run_sftp_bench.sh            # BUILD_DIR (default build), RUNS
# Run as root (the harness adds a user). Removes the server, user and files at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
runs=${RUNS:-3}

if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j2 --target benchmarks >/dev/null
bench=$(find "$build_dir" -type f -name bench_sftp_download -perm -u+x | head -n1)
[[ -n $bench ]] || { echo "bench_sftp_download was not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
eval "$(bench/local_sshd.sh start)"
trap 'rm -rf "$work"; bench/local_sshd.sh stop "$KORVEL_SSHD_DIR"' EXIT

home=$(getent passwd "$KORVEL_SSHD_USER" | cut -d: -f6)
/usr/bin/python3 - "$home" <<'PY'
import os, sys
home = sys.argv[1]
tree = os.path.join(home, "ip")
for i in range(4):
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "large_%d.bin" % i), "wb") as f:
        for _ in range(20):
            f.write(os.urandom(1 << 20))
for d in range(20):
    sub = os.path.join(tree, "dir_%02d" % d)
    os.makedirs(sub, exist_ok=True)
    for n in range(20):
        with open(os.path.join(sub, "small_%02d.dat" % n), "wb") as f:
            f.write(os.urandom(50 * 1024))
os.makedirs(os.path.join(home, "empty"), exist_ok=True)
PY
chown -R "$KORVEL_SSHD_USER:" "$home/ip" "$home/empty"
tree_files=$(find "$home/ip" -type f | wc -l)
tree_bytes=$(du -sb "$home/ip" | cut -f1)
echo "tree: $tree_files files, $tree_bytes bytes" >&2

results=$work/results
# One run into a fresh folder; appends "path client total_s transfer_s cpu_s".
measure() {
    local path=$1 client=$2 remote=$3 line
    local out=$work/out
    rm -rf "$out"
    mkdir -p "$out"
    local args=(--client "$client" --remote "$remote" --local "$out")
    if [[ $client == window ]]; then args=(--client worker --window --remote "$remote" --local "$out"); fi
    [[ $path == jump ]] && args+=(--jump)
    sync
    line=$("$bench" "${args[@]}")
    echo "  $line" >&2
    if [[ $remote == "$home/ip" ]]; then
        diff -r "$home/ip" "$out/ip" >/dev/null || { echo "copy differs: $line" >&2; exit 1; }
    fi
    field() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p" <<<"$line"; }
    local name=$client
    [[ $remote == "$home/empty" ]] && name=$client-login
    echo "$path $name $(field total_s) $(field transfer_s) $(field cpu_s) $(field max_gap_ms)" >>"$results"
}

for path in direct jump; do
    for ((i = 1; i <= runs; i++)); do
        measure "$path" openssh "$home/empty"
        measure "$path" openssh "$home/ip"
        measure "$path" worker "$home/ip"
        # As the window runs it: a transfer thread behind the progress dialog.
        [[ $path == direct ]] && measure "$path" window "$home/ip"
    done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() {  # path client column
    awk -v p="$1" -v c="$2" -v k="$3" '$1 == p && $2 == c { print $k }' "$results" | median
}
ratio() { awk -v w="$1" -v o="$2" 'BEGIN { printf "%.2f", w / o }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

echo
# The window's copy against the worker's own (the same transfer code, run on the
# calling thread), and the largest event-loop gap of all its runs.
win_xfer=$(column_median direct window 4)
wkr_xfer=$(column_median direct worker 4)
win_gap=$(awk '$1 == "direct" && $2 == "window" { print $6 }' "$results" | sort -g | tail -n1)
echo "window-download $win_xfer $wkr_xfer $(ratio "$win_xfer" "$wkr_xfer") $win_gap"
echo "$tree_files files, $tree_bytes bytes; $runs runs each; medians in seconds."
echo "total: client start -> tree on disk, login included. transfer: without the login"
echo "(worker: SFTP open + tree copy after the shell is up; OpenSSH: its total less the"
echo "median total of fetching an empty folder). ratio = worker / OpenSSH."
printf '%-7s %9s %9s %6s  %9s %9s %6s  %9s %9s\n' path ssh_total wkr_total ratio \
    ssh_xfer wkr_xfer ratio ssh_cpu wkr_cpu
for path in direct jump; do
    o_total=$(column_median "$path" openssh 3)
    w_total=$(column_median "$path" worker 3)
    o_login=$(column_median "$path" openssh-login 3)
    o_xfer=$(minus "$o_total" "$o_login")
    w_xfer=$(column_median "$path" worker 4)
    o_cpu=$(column_median "$path" openssh 5)
    w_cpu=$(column_median "$path" worker 5)
    printf '%-7s %9.3f %9.3f %6s  %9.3f %9.3f %6s  %9.3f %9.3f\n' "$path" \
        "$o_total" "$w_total" "$(ratio "$w_total" "$o_total")" \
        "$o_xfer" "$w_xfer" "$(ratio "$w_xfer" "$o_xfer")" "$o_cpu" "$w_cpu"
done
