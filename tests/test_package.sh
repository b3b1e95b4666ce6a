#!/usr/bin/env bash
# The Debian package from end to end: builds it (scripts/package.sh, lintian
# included) in its own packaged-mode build folder, installs it on this machine,
# checks what it installed, starts the installed program from its menu entry
# offscreen with a throwaway home and a catalogue address that answers nothing,
# waits until its data has landed in that home, closes it, then purges the
# package and checks that nothing of it is left in /usr.
#   tests/test_package.sh SOURCE_DIR PACKAGE_BUILD_DIR
# Installing needs root (CI runs as root on a throwaway machine). Without root,
# or when korvelssh is already installed here (the test would remove it), the
# test is skipped with exit code 77.
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath -m "$2")

app_id=com.example.korvelssh
desktop_entry=/usr/share/applications/$app_id.desktop
metainfo=/usr/share/metainfo/$app_id.metainfo.xml

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
package_status() { dpkg-query -W -f='${db:Status-Status}' korvelssh 2>/dev/null || true; }

[[ $(id -u) -eq 0 ]] || skip "installing the package needs root"
status=$(package_status)
[[ -z "$status" || "$status" == not-installed ]] ||
    skip "korvelssh is already on this machine ($status); remove it to run this test"

work=$(mktemp -d)
program_pid=""
installed=0
# dpkg does not wait for its lock: while another installation holds it, try again.
dpkg_waiting() {
    local output
    for _ in $(seq 120); do
        if output=$(dpkg "$@" 2>&1); then
            echo "$output"
            return 0
        fi
        grep -q "lock" <<< "$output" || break
        sleep 5
    done
    echo "$output" >&2
    return 1
}
cleanup() {
    if [[ -n "$program_pid" ]]; then
        kill "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
    fi
    if ((installed)); then dpkg_waiting --purge korvelssh >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== building the package"
BUILD_DIR="$build_dir" bash "$source_dir/scripts/package.sh"
deb=$(ls "$build_dir"/korvelssh_*.deb)

echo "== installing $deb"
installed=1
# dpkg fetches nothing: every dependency must already be on the machine.
dpkg_waiting --install "$deb"
[[ $(package_status) == installed ]] || fail "korvelssh is not installed after dpkg --install"

dpkg-query -L korvelssh > "$work/files"
for file in /usr/bin/korvelssh "$desktop_entry" "$metainfo" /usr/share/man/man1/korvelssh.1.gz \
    /usr/share/icons/hicolor/{16x16,32x32,48x48,64x64}/apps/$app_id.png \
    /usr/share/korvelssh/ssh.ico /usr/share/doc/korvelssh/copyright \
    /usr/share/doc/korvelssh/changelog.gz; do
    grep -qxF "$file" "$work/files" || fail "the package does not list $file"
    [[ -f "$file" ]] || fail "$file was not installed"
done
depends=$(dpkg-query -W -f='${Depends}' korvelssh)
for dependency in fonts-wqy-microhei qttranslations5-l10n libqt5widgets5 libssh-4 libcurl4 libsodium23 libsqlite3-0; do
    [[ ", $depends," == *", $dependency "* || ", $depends," == *", $dependency,"* ]] ||
        fail "Depends lacks $dependency: $depends"
done
desktop-file-validate "$desktop_entry"
appstreamcli validate --no-net "$metainfo"
grep -qxF "Categories=Network;RemoteAccess;" "$desktop_entry" || fail "categories"

echo "== --version and --help without a display"
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$work/quiet-home")
mkdir "$work/quiet-home"
version=$("${no_display[@]}" /usr/bin/korvelssh --version)
[[ "$version" == "KorvelSSH 2.1.0" ]] || fail "--version printed: $version"
"${no_display[@]}" /usr/bin/korvelssh --help > "$work/help.txt"
grep -q '^用法：korvelssh' "$work/help.txt" || fail "--help printed: $(cat "$work/help.txt")"
[[ -z $(ls -A "$work/quiet-home") ]] || fail "--version or --help wrote into the home"

echo "== starting the installed program from its menu entry"
exec_line=$(sed -n 's/^Exec=//p' "$desktop_entry")
[[ "$exec_line" != *%* ]] || fail "unexpected field code in Exec=$exec_line"
home="$work/home"
mkdir -p "$home/.korvelssh" "$work/cwd"
# Port 9 on loopback refuses at once: the catalogue load fails fast and offline.
printf '{"catalogue_url": "https://127.0.0.1:9/korvel.cmds/commands.txt"}\n' \
    > "$home/.korvelssh/config.json"
touch "$work/before-start"
(cd "$work/cwd" && exec env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
    QT_QPA_PLATFORM=offscreen $exec_line) > "$work/program.out" 2>&1 &
program_pid=$!

servers_db="$home/AppData/Roaming/korvelssh/servers.db"
scripts_db="$home/Library/Application Support/KorvelSSH工具/scripts.db"
has_table() {
    [[ -f "$1" ]] && /usr/bin/python3 -c '
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
sys.exit(0 if db.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (sys.argv[2],)).fetchone() else 1)
' "$1" "$2" 2>/dev/null
}
# The script store is the last file made while the window is built.
for _ in $(seq 600); do
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended early: $(cat "$work/program.out")"
    has_table "$servers_db" servers && has_table "$scripts_db" scripts && break
    sleep 0.2
done
has_table "$servers_db" servers || fail "no servers table in $servers_db: $(cat "$work/program.out")"
has_table "$scripts_db" scripts || fail "no scripts table in $scripts_db: $(cat "$work/program.out")"
grep -qx '是否打包环境: True' "$home/ssh_path_debug.log" || fail "path log: $(cat "$home/ssh_path_debug.log")"
grep -q "正在使用用户数据目录数据库: $servers_db" "$work/program.out" || fail "database line missing"
kill -0 "$program_pid" 2>/dev/null || fail "the program ended: $(cat "$work/program.out")"

echo "== closing it"
kill -TERM "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""

# Nothing written next to the program, among its shipped files or where it was started.
written=$(find /usr/bin /usr/share/korvelssh -newer "$work/before-start")
[[ -z "$written" ]] || fail "written next to the program: $written"
[[ -z $(ls -A "$work/cwd") ]] || fail "written into the working folder: $(ls -A "$work/cwd")"

echo "== purging"
dpkg_waiting --purge korvelssh
installed=0
status=$(package_status)
[[ -z "$status" || "$status" == not-installed ]] || fail "korvelssh is still known to dpkg: $status"
while read -r file; do
    [[ -d "$file" || ! -e "$file" ]] || fail "left behind: $file"
done < "$work/files"
left=$(find /usr -xdev -iname '*korvel*' -print 2>/dev/null)
[[ -z "$left" ]] || fail "left in /usr: $left"
echo "PASSED"
