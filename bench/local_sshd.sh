#!/usr/bin/env bash
# A throwaway OpenSSH server on loopback for benchmarks (run as root).
#
#   eval "$(bench/local_sshd.sh start)"     # starts it, prints shell assignments:
#       KORVEL_SSHD_HOST=127.0.0.1  KORVEL_SSHD_PORT=<free port>
#       KORVEL_SSHD_USER=<new user> KORVEL_SSHD_PASSWORD=<random password>
#       KORVEL_SSHD_DIR=<its temp dir: config, host key, pid file, log>
#   bench/local_sshd.sh stop [DIR]          # kills that sshd, deletes the user, its home
#                                           # and DIR (default: $KORVEL_SSHD_DIR)
#   bench/local_sshd.sh run CMD [ARG...]    # start, run CMD with the variables above in
#                                           # its environment, stop (also on failure);
#                                           # exits with CMD's status
#
# Typical use in a benchmark script:
#   eval "$(bench/local_sshd.sh start)"
#   trap 'bench/local_sshd.sh stop "$KORVEL_SSHD_DIR"' EXIT
#
# What it does: installs openssh-server, openssh-client and sshpass when missing
# (without letting the package start the system's ssh service); creates a user
# with a random password; writes a private sshd_config in a temp dir (listens on
# 127.0.0.1 only, password login only, no PAM, its own ed25519 host key, only
# the new user may log in, TCP forwarding on so it also serves as a jump host,
# SFTP by OpenSSH's sftp-server); runs /usr/sbin/sshd -D -f that config in the
# background. The machine's /etc/ssh configuration and ssh service are left
# alone. Messages go to stderr; only the assignments go to stdout.
set -euo pipefail

readonly STATE_PREFIX=korvel-sshd.

log() { echo "local_sshd: $*" >&2; }

install_missing() {
    local missing=() p
    for p in openssh-server openssh-client sshpass; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    log "installing ${missing[*]}"
    # A policy that forbids starting services keeps the package from starting
    # the system's sshd on port 22; an existing policy is left as it is.
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made_policy=1
    fi
    local status=0
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
        >&2 || status=$?
    ((made_policy)) && rm -f "$policy"
    return "$status"
}

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Reads DIR/state into the variables pid, user, made_run_dir.
read_state() {
    pid="" user="" made_run_dir=0
    [[ -f $1/state ]] || return 0
    local key value
    while IFS='=' read -r key value; do
        case $key in
            pid) pid=$value ;;
            user) user=$value ;;
            made_run_dir) made_run_dir=$value ;;
        esac
    done <"$1/state"
}

stop_server() {
    local dir=${1:-${KORVEL_SSHD_DIR:-}}
    if [[ -z $dir || ! -d $dir || $(basename "$dir") != ${STATE_PREFIX}* ]]; then
        log "stop: no harness directory given (got '${dir}')"
        return 1
    fi
    local pid user made_run_dir child
    read_state "$dir"
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        # The listener's children serve connections still open: end those too.
        for child in $(pgrep -P "$pid" || true); do kill "$child" 2>/dev/null || true; done
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    fi
    if [[ -n $user ]] && id "$user" >/dev/null 2>&1; then
        # Whatever the benchmark left running as the throwaway user.
        local left
        for left in $(ps -o pid= -u "$user" || true); do kill -9 "$left" 2>/dev/null || true; done
        sleep 0.2
        userdel -r "$user" 2>/dev/null || userdel "$user" || true
        rm -rf "/home/$user"
    fi
    rm -rf "$dir"
    # /run/sshd (the privilege separation directory) goes only when this run
    # made it and no other harness is still running.
    if [[ $made_run_dir == 1 ]] && ! compgen -G "${TMPDIR:-/tmp}/${STATE_PREFIX}*" >/dev/null; then
        rmdir /run/sshd 2>/dev/null || true
    fi
    log "stopped"
}

start_server() {
    [[ $(id -u) -eq 0 ]] || { log "must run as root (useradd, sshd)"; return 1; }
    install_missing

    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/${STATE_PREFIX}XXXXXX")
    chmod 755 "$dir"
    # Anything that fails from here on undoes what was made so far.
    trap 'stop_server "'"$dir"'" >/dev/null 2>&1 || true' ERR INT TERM

    local made_run_dir=0
    if [[ ! -d /run/sshd ]]; then
        mkdir -p -m 755 /run/sshd
        made_run_dir=1
    fi
    echo "made_run_dir=$made_run_dir" >>"$dir/state"

    local user password port
    user="kbench$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
    password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
    echo "user=$user" >>"$dir/state"
    useradd -m -s /bin/bash "$user"
    echo "$user:$password" | chpasswd
    port=$(free_port)

    ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh_host_ed25519_key" >/dev/null
    cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
AddressFamily inet
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/sshd.pid
UsePAM no
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
PermitRootLogin no
AllowUsers $user
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
PrintLastLog no
MaxStartups 100
MaxSessions 50
LogLevel INFO
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
    /usr/sbin/sshd -t -f "$dir/sshd_config"
    /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null >/dev/null 2>&1 &
    local pid=$!
    echo "pid=$pid" >>"$dir/state"

    local ready=0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        if grep -q "Server listening" "$dir/sshd.log" 2>/dev/null; then ready=1; break; fi
        sleep 0.1
    done
    if ((!ready)); then
        log "sshd did not start:"
        cat "$dir/sshd.log" >&2 2>/dev/null || true
        stop_server "$dir" >/dev/null 2>&1 || true
        return 1
    fi
    trap - ERR INT TERM
    log "sshd $pid listening on 127.0.0.1:$port for user $user"
    printf 'export KORVEL_SSHD_HOST=127.0.0.1\n'
    printf 'export KORVEL_SSHD_PORT=%s\n' "$port"
    printf 'export KORVEL_SSHD_USER=%s\n' "$user"
    printf 'export KORVEL_SSHD_PASSWORD=%s\n' "$password"
    printf 'export KORVEL_SSHD_DIR=%s\n' "$dir"
}

run_with_server() {
    local vars
    vars=$(start_server)
    eval "$vars"
    trap 'stop_server "$KORVEL_SSHD_DIR"' EXIT
    local status=0
    "$@" || status=$?
    return "$status"
}

case "${1:-}" in
    start) start_server ;;
    stop) stop_server "${2:-}" ;;
    run)
        shift
        [[ $# -gt 0 ]] || { log "run: no command given"; exit 2; }
        run_with_server "$@"
        ;;
    *)
        sed -n '2,16p' "$0" >&2
        exit 2
        ;;
esac
