#!/usr/bin/env bash
# The program against OpenSSH over emulated long links: every connection goes
# through bench/wan_relay.py to a throwaway local sshd (bench/local_sshd.sh).
# Profiles: wan50 (50 ms round trip, 100 Mbit/s) and wan200 (200 ms, 20 Mbit/s).
# Directly, the client reaches the sshd through the relay; through the jump
# host, the client reaches the jump host (the same sshd) through the relay and
# the destination from there directly, for both clients (OpenSSH: -J).
#
# Rows, worker (the session worker's connection, as in the program) against
# OpenSSH:
#   upload   one file by SftpUpload / `sftp put`: 100 MB at wan50, 20 MB at
#            wan200 (100 MB at 20 Mbit/s would take 40 s a run)
#   tree-up  a flat folder of 20 KiB files, 100 at wan50 and 40 at wan200: the program uploads single files,
#            so the worker uploads each file in turn on one connection (into a
#            folder the script makes) against `sftp put -r`, which also makes it
#   download the ip tree by SftpTransfer::download_tree / `sftp get -r`: 4 files
#            of 20 MiB and 40 of 50 KiB at wan50 (loopback's 400 small files cost
#            about 100 s there, four round trips each, for both clients alike),
#            one of 20 MiB and 20 of 50 KiB at wan200
#   flood    `seq 1 2000000` received through the worker / `ssh -tt`
#   echo     a short command (`seq 1 1; echo __DONE__`): from writing it to its
#            output arriving, worker / `ssh -tt` (median of 5)
# Two figures per transfer row: total, from starting the client to the last
# file in place, login included (what the user waits for), and transfer, the
# login left out (worker: after its shell is up, so its SFTP channel set-up
# counts; OpenSSH: its total less the median total of fetching an empty
# folder the same way, which over-subtracts: that login does more round trips
# than a put's, so OpenSSH's transfer figure can come out below the link's own
# time). Flood and echo have one figure. Every copy is compared with the
# original. Prints, at the end, lines of
#   profile row path openssh_s worker_s ratio [openssh_total_s worker_total_s total_ratio]
#
#   bench/run_wan_bench.sh     # as root; BUILD_DIR (default build), RUNS (default 1),
#                              # PROFILES (default "wan50 wan200")
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "run as root (a throwaway user and sshd are made)" >&2; exit 1; }

build_dir=${BUILD_DIR:-build}
runs=${RUNS:-1}
profiles=${PROFILES:-wan50 wan200}

if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j2 --target benchmarks >/dev/null
bin=$build_dir/bench

work=$(mktemp -d)
relay_pid=""
sshd_dir=""
cleanup() {
    [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null || true
    [[ -n $sshd_dir ]] && bench/local_sshd.sh stop "$sshd_dir" || true
    rm -rf "$work"
}
trap cleanup EXIT
eval "$(bench/local_sshd.sh start)"
sshd_dir=$KORVEL_SSHD_DIR
export KORVEL_SSHD_HOST KORVEL_SSHD_USER KORVEL_SSHD_PASSWORD
sshd_port=$KORVEL_SSHD_PORT
user=$KORVEL_SSHD_USER
home=$(getent passwd "$user" | cut -d: -f6)

# The data: local files to upload, remote trees to download.
/usr/bin/python3 - "$work/data" "$home" <<'PY'
import os, sys
data, home = sys.argv[1], sys.argv[2]
def blob(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size > 0:
            n = min(size, 1 << 20)
            f.write(os.urandom(n))
            size -= n
# profile: (upload size, small files, download: large files of 20 MiB, folders of 20 x 50 KiB)
sizes = {"wan50": (100 * 10**6, 100, 4, 2), "wan200": (20 * 10**6, 40, 1, 1)}
for name, (big, small, large, folders) in sizes.items():
    blob(os.path.join(data, name, "big.bin"), big)
    for i in range(small):
        blob(os.path.join(data, name, "tree", "small_%03d.dat" % i), 20 * 1024)
    tree = os.path.join(home, name, "ip")
    for i in range(large):
        blob(os.path.join(tree, "large_%d.bin" % i), 20 << 20)
    for d in range(folders):
        for n in range(20):
            blob(os.path.join(tree, "dir_%02d" % d, "small_%02d.dat" % n), 50 * 1024)
os.makedirs(os.path.join(home, "empty"), exist_ok=True)
os.makedirs(os.path.join(home, "up"), exist_ok=True)
PY
chown -R "$user:" "$home"

results=$work/results
: >"$results"
field() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p" <<<"$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Arguments that reach the sshd through the relay on the given path.
route() {  # path relay_port
    if [[ $1 == jump ]]; then
        echo --port "$sshd_port" --jump-port "$2" --jump
    else
        echo --port "$2"
    fi
}

# One run of one row; appends "profile row path client seconds total_seconds".
measure() {
    local profile=$1 row=$2 path=$3 client=$4 relay=$5 line seconds total
    local args
    read -r -a args <<<"$(route "$path" "$relay")"
    args+=(--client "$client")
    case $row in
    login)
        rm -rf "$work/out" && mkdir -p "$work/out"
        line=$("$bin/bench_sftp_download" "${args[@]}" --remote "$home/empty" --local "$work/out")
        seconds=$(field total_s "$line")
        ;;
    upload)
        rm -f "$home/up/big.bin"
        line=$("$bin/bench_sftp_upload" "${args[@]}" --local "$work/data/$profile/big.bin" \
            --remote "$home/up")
        cmp -s "$work/data/$profile/big.bin" "$home/up/big.bin" || { echo "upload differs" >&2; exit 1; }
        seconds=$(field transfer_s "$line")
        ;;
    tree-up)
        rm -rf "$home/up/tree"
        if [[ $client == worker ]]; then
            mkdir "$home/up/tree" && chown "$user:" "$home/up/tree"
        fi
        line=$("$bin/bench_sftp_upload" "${args[@]}" --local "$work/data/$profile/tree" \
            --remote "$home/up")
        diff -r "$work/data/$profile/tree" "$home/up/tree" >/dev/null || { echo "tree differs" >&2; exit 1; }
        seconds=$(field transfer_s "$line")
        ;;
    download)
        rm -rf "$work/out" && mkdir -p "$work/out"
        line=$("$bin/bench_sftp_download" "${args[@]}" --remote "$home/$profile/ip" --local "$work/out")
        diff -r "$home/$profile/ip" "$work/out/ip" >/dev/null || { echo "download differs" >&2; exit 1; }
        seconds=$(field transfer_s "$line")
        ;;
    flood)
        line=$("$bin/bench_shell_output" "${args[@]}" --count 2000000)
        seconds=$(field receive_s "$line")
        ;;
    echo)
        line=$("$bin/bench_shell_output" "${args[@]}" --count 1)
        seconds=$(field receive_s "$line")
        ;;
    esac
    total=$(field total_s "$line")
    echo "  $profile $row $path: $line" >&2
    echo "$profile $row $path $client $seconds $total" >>"$results"
}

for profile in $profiles; do
    /usr/bin/python3 bench/wan_relay.py --target "$sshd_port" --profile "$profile" \
        --lifetime 3600 >"$work/relay.out" &
    relay_pid=$!
    for _ in $(seq 100); do grep -q '^PORT' "$work/relay.out" && break; sleep 0.1; done
    relay=$(sed -n 's/^PORT //p' "$work/relay.out")
    [[ -n $relay ]] || { echo "the relay did not start" >&2; exit 1; }
    echo "$profile: relay on port $relay" >&2
    /usr/bin/python3 bench/wan_relay.py --selftest --profile "$profile" >&2
    for path in direct jump; do
        for ((i = 1; i <= runs; i++)); do
            measure "$profile" login "$path" openssh "$relay"
            for row in upload tree-up download flood; do
                measure "$profile" "$row" "$path" openssh "$relay"
                measure "$profile" "$row" "$path" worker "$relay"
            done
        done
        for ((i = 1; i <= 5; i++)); do
            measure "$profile" echo "$path" openssh "$relay"
            measure "$profile" echo "$path" worker "$relay"
        done
    done
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
done

value() {  # profile row path client [column]
    awk -v p="$1" -v r="$2" -v a="$3" -v c="$4" -v k="${5:-5}" \
        '$1 == p && $2 == r && $3 == a && $4 == c { print $k }' "$results" | median
}
echo
for profile in $profiles; do
    for path in direct jump; do
        login=$(value "$profile" login "$path" openssh)
        for row in upload tree-up download flood echo; do
            o=$(value "$profile" "$row" "$path" openssh)
            w=$(value "$profile" "$row" "$path" worker)
            totals=""
            case $row in
            upload | tree-up | download)
                o=$(awk -v a="$o" -v b="$login" 'BEGIN { printf "%.3f", a - b }')
                ot=$(value "$profile" "$row" "$path" openssh 6)
                wt=$(value "$profile" "$row" "$path" worker 6)
                totals=$(awk -v o="$ot" -v w="$wt" 'BEGIN { printf " %.3f %.3f %.2f", o, w, w / o }')
                ;;
            esac
            awk -v p="$profile" -v r="$row" -v a="$path" -v o="$o" -v w="$w" -v t="$totals" \
                'BEGIN { printf "%s %s %s %.3f %.3f %.2f%s\n", p, r, a, o, w, w / o, t }'
        done
    done
done
