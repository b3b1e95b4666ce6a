#!/usr/bin/env bash
# Sanitizer runs of the test suite, each in a build folder of its own.
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan/)
#   scripts/sanitize.sh tsan   ThreadSanitizer, the session tests (build-tsan/)
#   scripts/sanitize.sh        both
# ThreadSanitizer sees inside libssh only when libssh itself is instrumented, so the
# tsan run builds Debian's own libssh source package with -fsanitize=thread into
# build-tsan/libssh and runs the tests against it. Qt is not instrumented, so its
# internal hand-offs (queued signals, wait conditions) are invisible to it:
# ignore_noninstrumented_modules keeps the memory calls made from inside Qt out
# of the checks, while every access of the program and of libssh is checked.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

run_asan() {
    BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo CMAKE_ARGS="-DKORVEL_ASAN=ON" scripts/setup.sh --tests
    # Full stacks for allocations, so a suppressed leak is matched on its whole stack.
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:fast_unwind_on_malloc=0:malloc_context_size=40"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan-system.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    (cd build-asan && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 --timeout 900)
}

# Source package lists made from the machine's own apt configuration: every
# "deb" line of the one-line lists becomes a "deb-src" line, every deb822
# stanza whose Types hold "deb" gets "Types: deb-src" (disabled stanzas left
# out). No mirror is named here: the sources come from where the machine's
# binary packages come from.
write_source_lists() {
    local out_list=$1 out_parts=$2 list parts
    eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
    mkdir -p "$out_parts"
    : > "$out_list"
    local file
    for file in "${list:-}" "${parts:-/nonexistent}"*.list; do
        [[ -f "$file" ]] || continue
        sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file" >> "$out_list"
    done
    local n=0
    for file in "${parts:-/nonexistent}"*.sources; do
        [[ -f "$file" ]] || continue
        n=$((n + 1))
        awk '
            function flush() {
                if (stanza != "" && has_deb && !disabled) printf "%s%s", sep, stanza
                if (stanza != "" && has_deb && !disabled) sep = "\n"
                stanza = ""; has_deb = 0; disabled = 0
            }
            /^[[:space:]]*#/ { next }
            /^[[:space:]]*$/ { flush(); next }
            {
                line = $0
                if (tolower($1) == "types:") {
                    for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1
                    line = "Types: deb-src"
                } else if (tolower($1) == "enabled:" && tolower($2) == "no") {
                    disabled = 1
                }
                stanza = stanza line "\n"
            }
            END { flush() }
        ' "$file" > "$out_parts/$n-$(basename "$file")"
    done
}

# Debian's libssh source package (the installed version when the mirror still has
# it), built with ThreadSanitizer.
build_libssh_tsan() {
    local dir="$root/build-tsan/libssh"
    [[ -f "$dir/build/lib/libssh.so.4" ]] && return
    scripts/install_missing.sh dpkg-dev libssl-dev zlib1g-dev
    local version
    version=$(dpkg-query -W -f='${Version}' libssh-4)
    rm -rf "$dir"
    mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/src"
    write_source_lists "$dir/apt/sources.list" "$dir/apt/parts"
    local apt_options=(-o "Dir::Etc::SourceList=$dir/apt/sources.list"
                       -o "Dir::Etc::SourceParts=$dir/apt/parts"
                       -o "Dir::State::Lists=$dir/apt/lists"
                       -o "Dir::Cache=$dir/apt/cache")
    # A repository that publishes no sources fails its part of the update; the
    # search below says so if no usable source package is left.
    apt-get "${apt_options[@]}" update || echo "apt-get update reported errors; going on" >&2
    # The installed version first; a mirror may no longer carry its source, and
    # any 0.10 source builds the same library for this purpose.
    local candidates fetched=""
    candidates=$(apt-cache "${apt_options[@]}" showsrc libssh | sed -n 's/^Version: //p' | sort -Vru)
    for v in "$version" $candidates; do
        [[ "$v" == 0.10.* ]] || continue
        if (cd "$dir/src" && apt-get "${apt_options[@]}" source "libssh=$v"); then
            fetched="$v"
            break
        fi
        rm -rf "${dir:?}/src/"*
    done
    [[ -n "$fetched" ]] || { echo "no libssh 0.10 source package could be fetched" >&2; exit 1; }
    echo "Instrumented libssh built from source package $fetched (installed: $version)"
    local source
    source=$(find "$dir/src" -mindepth 1 -maxdepth 1 -type d -name 'libssh-*' | head -1)
    cmake -S "$source" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS="-fsanitize=thread -g -O1" -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF \
        -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DWITH_PCAP=OFF -DWITH_SFTP=ON -DWITH_ZLIB=ON
    cmake --build "$dir/build" -j2 --target ssh
}

run_tsan() {
    BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo CMAKE_ARGS="-DKORVEL_TSAN=ON" scripts/setup.sh --tests
    build_libssh_tsan
    export LD_LIBRARY_PATH="$root/build-tsan/libssh/build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    export TSAN_OPTIONS="ignore_noninstrumented_modules=1:second_deadlock_stack=1:halt_on_error=0:exitcode=66"
    # The tests that run the session worker, the jump tunnel and SFTP beside it,
    # stop it in every state, and drive it from the window thread.
    (cd build-tsan && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 --timeout 900 \
        -R '^test_(ssh_thread|proxy_manager|file_transfer|session_control|hostile_phases|hostile_transfers|sftp_upload|sftp_protocol|login_methods|terminal_mode)$')
}

case "${1:-all}" in
    # What the tsan run would fetch sources from, without fetching: the lists
    # written into the folder given.
    source-lists) write_source_lists "${2:?folder}/sources.list" "$2/parts"
                  cat "$2/sources.list" "$2/parts/"* ;;
    asan) run_asan ;;
    tsan) run_tsan ;;
    all) run_asan && run_tsan ;;
    *) echo "usage: $0 [asan|tsan|all|source-lists FOLDER]" >&2; exit 2 ;;
esac
