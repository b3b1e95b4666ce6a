#!/usr/bin/env bash
# Every benchmark, side by side with what a user would otherwise use, in one run
# (about 32-37 minutes, 20 of them over the emulated long links; terminal mode's
# rows come from bench/run_terminal_bench.sh): prints a Markdown table and writes it to
# docs/benchmark-results.md. Method: docs/benchmarks.md.
#
#   bash bench/run_all.sh        # as root; BUILD_DIR (default build), RUNS (default 3)
#
# Installs what it needs when missing (xterm, sshpass, xvfb, xauth, curl; the
# OpenSSH server and client come with bench/local_sshd.sh), builds the
# benchmarks, starts a throwaway sshd on 127.0.0.1 and removes it at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "run as root (a throwaway user and sshd are made)" >&2; exit 1; }

build_dir=${BUILD_DIR:-build}
runs=${RUNS:-3}
out=docs/benchmark-results.md
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

scripts/install_missing.sh xterm sshpass xvfb xauth curl >&2

if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "building the benchmarks" >&2
cmake --build "$build_dir" -j2 --target benchmarks >/dev/null
bin=$build_dir/bench

work=$(mktemp -d)
sshd_dir=""
cleanup() {
    [[ -n $sshd_dir ]] && bench/local_sshd.sh stop "$sshd_dir" || true
    rm -rf "$work"
}
trap cleanup EXIT
eval "$(bench/local_sshd.sh start)"
sshd_dir=$KORVEL_SSHD_DIR
export KORVEL_SSHD_HOST KORVEL_SSHD_PORT KORVEL_SSHD_USER KORVEL_SSHD_PASSWORD

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\\b$1=\\([-0-9.]*\\).*/\\1/p" <<<"$2"; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
yes_no() { awk "BEGIN { print ($1) ? \"yes\" : \"no\" }"; }
now_ns() { date +%s%N; }

# OpenSSH for the comparisons: a private config, password by sshpass.
cat >"$work/ssh_config" <<EOF
Host *
  StrictHostKeyChecking no
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  PubkeyAuthentication no
  PreferredAuthentications password
  ControlMaster no
  ControlPath none
  LogLevel ERROR
EOF
user_home=$(getent passwd "$KORVEL_SSHD_USER" | cut -d: -f6)
count=2000000
# The remote side notes when seq starts (same machine, same clock), so login
# and terminal start-up stay out of the figure; the end is when ssh has
# handed over the last byte and exited.
remote_cmd="date +%s%N > ~/.seq_start; seq 1 $count"
ssh_cmd=(sshpass -e ssh -tt -F "$work/ssh_config" -p "$KORVEL_SSHD_PORT"
         "$KORVEL_SSHD_USER@$KORVEL_SSHD_HOST" "$remote_cmd")
export SSHPASS=$KORVEL_SSHD_PASSWORD

# 1. Shell output display.
: >"$work/shell"
for ((i = 1; i <= runs; i++)); do
    echo "shell output: run $i of $runs" >&2
    line=$("$bin/bench_window_output" --mode flood --count "$count" 2>/dev/null)
    echo "  window: $line" >&2
    echo "window $(field display_s "$line") $(field max_gap_ms "$line") $(field gap_cpu_ms "$line")" >>"$work/shell"

    rm -f "$user_home/.seq_start"
    timeout 120 "${ssh_cmd[@]}" >/dev/null
    end=$(now_ns)
    ssh_s=$(calc "($end - $(cat "$user_home/.seq_start")) / 1e9")
    echo "  ssh -tt: $ssh_s s" >&2
    echo "ssh $ssh_s" >>"$work/shell"

    rm -f "$user_home/.seq_start" "$work/xterm_end"
    printf -v inner '%q ' "${ssh_cmd[@]}"
    timeout 300 xvfb-run -a -s "-screen 0 1280x800x24" \
        xterm -geometry 120x40 -e bash -c "$inner; date +%s%N > $work/xterm_end" >/dev/null 2>&1 || true
    if [[ -s $work/xterm_end && -s $user_home/.seq_start ]]; then
        xterm_s=$(calc "($(cat "$work/xterm_end") - $(cat "$user_home/.seq_start")) / 1e9")
        echo "  xterm + ssh: $xterm_s s" >&2
        echo "xterm $xterm_s" >>"$work/shell"
    fi
done
col() { awk -v c="$1" -v k="$2" '$1 == c { print $k }' "$work/shell" | median; }
win_s=$(col window 2); ssh_s=$(col ssh 2); xterm_s=$(col xterm 2)
gap_ms=$(awk '$1 == "window" { print $3 }' "$work/shell" | sort -g | tail -n1)
gap_cpu_ms=$(awk '$1 == "window" { print $4 }' "$work/shell" | sort -g | tail -n1)

# 2. Idle session.
echo "idle session: 30 s" >&2
line=$("$bin/bench_window_output" --mode idle --seconds 30 2>/dev/null)
echo "  $line" >&2
idle_pct=$(field cpu_pct "$line")

# 3. Memory after 50 MB of output (seq 1 5700000: 50.2 MB through the pty).
echo "memory: 50 MB of output" >&2
line=$("$bin/bench_window_output" --mode flood --count 5700000 --timeout 600 2>/dev/null)
echo "  $line" >&2
rss_before=$(field rss_before_mb "$line"); rss_after=$(field rss_after_mb "$line")
big_s=$(field display_s "$line"); big_gap=$(field max_gap_ms "$line"); big_gap_cpu=$(field gap_cpu_ms "$line")

bench/local_sshd.sh stop "$sshd_dir"
sshd_dir=""

# 3b. Terminal mode (its own sshd): the flood beside ssh -tt, idle, memory, top.
echo "terminal mode" >&2
term_all=$(RUNS=$runs BUILD_DIR=$build_dir bench/run_terminal_bench.sh 2>/dev/null)
echo "$term_all" >&2
trow() { awk -v r="$1" '$1 == "row" && $2 == r { $1 = $2 = ""; print }' <<<"$term_all"; }
read -r t_s t_ssh t_ratio <<<"$(trow flood_terminal)"
read -r t_gap t_gap_cpu <<<"$(trow gap_terminal)"
read -r t_idle <<<"$(trow idle_terminal)"
read -r t_mem t_mem_before t_cols t_lines <<<"$(trow memory_terminal)"
read -r t_top_gap t_top_gap_cpu t_top_lag t_top_cpu <<<"$(trow redraw_terminal)"

# 4. SFTP (its own sshd).
echo "SFTP download" >&2
sftp_all=$(RUNS=${SFTP_RUNS:-3} BUILD_DIR=$build_dir bench/run_sftp_bench.sh 2>/dev/null)
sftp_out=$(tail -n2 <<<"$sftp_all")
echo "$sftp_all" >&2
read -r _ win_xfer win_wkr win_ratio win_gap <<<"$(grep '^window-download ' <<<"$sftp_all")"
sftp_row() { awk -v p="$1" '$1 == p { print $2, $3, $4 }' <<<"$sftp_out"; }
read -r sftp_d_ssh sftp_d_wkr sftp_d_ratio <<<"$(sftp_row direct)"
read -r sftp_j_ssh sftp_j_wkr sftp_j_ratio <<<"$(sftp_row jump)"

# 4b. Over emulated long links (its own sshd behind bench/wan_relay.py).
echo "WAN profiles" >&2
wan_out=$(BUILD_DIR=$build_dir bench/run_wan_bench.sh 2>/dev/null | grep -E '^wan[0-9]+ ' || true)
echo "$wan_out" >&2

# 5. Start-up.
echo "start-up" >&2
line=$("$bin/bench_startup" --runs 5 2>/dev/null)
echo "  $line" >&2
st_loaded=$(field loaded_s "$line"); st_empty=$(field empty_s "$line")
st_over=$(field overhead_s "$line"); st_curl=$(field curl_s "$line"); st_ratio=$(field ratio "$line")

# 6. Server manager.
echo "server manager" >&2
sm_out=$("$bin/bench_server_manager" 2>/dev/null)
sm_open=$(sed -n 's/.*servers: open \([0-9.]*\) ms.*/\1/p' <<<"$sm_out")
sm_mean=$(sed -n 's/per keystroke: mean \([0-9.]*\) ms.*/\1/p' <<<"$sm_out")
sm_worst=$(sed -n 's/.*worst \([0-9.]*\) ms.*/\1/p' <<<"$sm_out")

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)
{
    echo "# Benchmark results"
    echo
    echo "$(date +%F), $(nproc) cores ($cpu), load average at start $load_start, at end $load_end;"
    echo "$runs runs of the shell-output comparison (medians; gaps: the largest of the runs). Made by"
    echo "\`bash bench/run_all.sh\`; method in docs/benchmarks.md."
    echo
    echo "| benchmark | measured | ratio | target | met |"
    echo "|---|---|---|---|---|"
    echo "| shell output, \`seq 1 $count\` shown | window $win_s s; ssh -tt $ssh_s s; xterm + ssh $xterm_s s | $(calc "$win_s / $xterm_s" 3) of xterm, $(calc "$win_s / $ssh_s" 2)× ssh -tt | < 0.25 of xterm | $(yes_no "$win_s < 0.25 * $xterm_s") |"
    echo "| event loop during that output | largest gap $gap_ms ms (window thread busy $gap_cpu_ms ms of it) | | < 250 ms; < 50 ms | $(yes_no "$gap_ms < 250"); $(yes_no "$gap_ms < 50") |"
    echo "| idle connected session, 30 s | $idle_pct % of one core | | < 0.5 % | $(yes_no "$idle_pct < 0.5") |"
    echo "| memory after 50 MB of output (\`seq 1 5700000\`) | $rss_after MB resident; connected empty session $rss_before MB | $(calc "$rss_after / $rss_before" 2)× | bounded | $(yes_no "$rss_after < 400") |"
    echo "| the same flood: shown, window answering | $big_s s; largest gap $big_gap ms (busy $big_gap_cpu ms) | | passes, < 250 ms | $(yes_no "$big_s > 0 && $big_gap < 250") |"
    echo "| terminal mode: \`seq 1 $count\` shown | window $t_s s; ssh -tt $t_ssh s | ${t_ratio}× ssh -tt | ≤ 2.0× | $(yes_no "$t_ratio <= 2.0") |"
    echo "| terminal mode: event loop during that output | largest gap $t_gap ms (window thread busy $t_gap_cpu ms of it) | | < 50 ms | $(yes_no "$t_gap < 50") |"
    echo "| terminal mode: idle connected session, 30 s | $t_idle % of one core | | < 0.5 % | $(yes_no "$t_idle < 0.5") |"
    echo "| terminal mode: memory, full scrollback ($t_lines lines) at $t_cols columns | $t_mem MB resident; connected empty session $t_mem_before MB | | < 150 MB | $(yes_no "$t_cols == 200 && $t_mem < 150") |"
    echo "| terminal mode: \`top -d 0.1\` for 10 s | largest gap $t_top_gap ms (busy $t_top_gap_cpu ms); last screen shown $t_top_lag s after top ended | | keeps up, < 50 ms | $(yes_no "$t_top_gap < 50 && $t_top_lag < 0.5") |"
    echo "| SFTP download, 104 MB tree, direct | worker $sftp_d_wkr s; sftp -r $sftp_d_ssh s | $sftp_d_ratio | ≤ 1.0 | $(yes_no "$sftp_d_ratio <= 1.0") |"
    echo "| SFTP download, through a jump host | worker $sftp_j_wkr s; sftp -r -J $sftp_j_ssh s | $sftp_j_ratio | ≤ 1.0 | $(yes_no "$sftp_j_ratio <= 1.0") |"
    echo "| the same tree as the window runs it (progress dialog) | $win_xfer s, largest event-loop gap $win_gap ms; on the calling thread $win_wkr s | $win_ratio | gap < 100 ms, ≤ 1.05 | $(yes_no "$win_gap < 100 && $win_ratio <= 1.05") |"
    echo "| start-up to window with catalogue | $st_loaded s; empty catalogue $st_empty s; overhead $st_over s; curl $st_curl s | $st_ratio of curl | ≤ 1.5 | $(yes_no "$st_ratio <= 1.5") |"
    while read -r profile row path o w r ot wt tr; do
        [[ -n $profile ]] || continue
        case $profile in wan50) link="50 ms, 100 Mbit/s" ;; wan200) link="200 ms, 20 Mbit/s" ;; *) link=$profile ;; esac
        [[ $path == jump ]] && link="$link, jump host"
        case $row in
        upload) what="SFTP upload, one file"; them="sftp put"; target=1.0 ;;
        tree-up) what="SFTP upload, small files one by one"; them="sftp put -r"; target=1.0 ;;
        download) what="SFTP download, ip tree"; them="sftp get -r"; target=1.0 ;;
        flood) what="shell output, \`seq 1 2000000\` received"; them="ssh -tt"; target=1.2 ;;
        echo) what="short command, Return to output"; them="ssh -tt"; target=1.1 ;;
        esac
        if [[ -n $tr ]]; then
            echo "| $what ($link) | total: worker $wt s, $them $ot s; transfer: worker $w s, $them $o s | $tr (transfer $r) | ≤ $target | $(yes_no "$tr <= $target") |"
        else
            echo "| $what ($link) | worker $w s; $them $o s | $r | ≤ $target | $(yes_no "$r <= $target") |"
        fi
    done <<<"$wan_out"
    echo "| server manager, 10,000 servers | open $sm_open ms; search keystroke mean $sm_mean ms, worst $sm_worst ms | | < 16 ms | $(yes_no "$sm_worst < 16") |"
} >"$out"
echo
cat "$out"
