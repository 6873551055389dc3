#!/usr/bin/env bash
# Clean Debian roots, made with mmdebstrap from the host's Debian package
# source and cached outside the clone. Source this file, or run it:
#
#   bash scripts/lib/roots.sh SUITE PURPOSE [PACKAGE]...  # prints the root's path
#   bash scripts/lib/roots.sh run ROOT [--bind HOST:INSIDE]... -- COMMAND...
#
# velloro_root SUITE PURPOSE [PACKAGE]...
#   SUITE is a Debian suite the host's package source serves (bookworm,
#   trixie): the sources are the host's, with only the suite changed.
#   PURPOSE is one of
#     plain  the Essential packages and apt: a system to install a .deb into;
#     build  plain plus build-essential, debhelper, every Build-Depends of
#            debian/control (test-only ones included; of alternatives the
#            first the suite has) and the checkers
#            lintian, appstream and desktop-file-utils;
#   each PACKAGE named is installed too (and is part of the key).
#   Prints the absolute path of the root on its last line of stdout;
#   progress goes to stderr. The root lives in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/velloro-roots/SUITE-PURPOSE-KEY/root,
#   KEY hashing the version of every package that goes in (resolved against
#   the suite's current package lists, kept in the cache's apt/ folder), this
#   file, and for "build" debian/control; a changed package or script makes a
#   new root and removes the older ones of that suite and purpose. One build
#   at a time per suite (flock); a caller that waited finds the root made.
#   The cached root is shared by every caller: never write into it. Run in
#   it with velloro_root_run, which throws its changes away, or copy it
#   (cp -a) for a root of one's own. Needs root, mmdebstrap and the network
#   to the package source; returns non-zero on any failure.
#
# velloro_root_run ROOT [--bind HOSTDIR:INSIDE]... -- COMMAND...
#   Runs COMMAND as root, chrooted into a throwaway overlay of ROOT, in its
#   own mount and PID namespaces: fresh /proc, /sys (read-only), the host's
#   /dev and /dev/pts, an own /dev/shm and /tmp, the host's resolv.conf, and
#   each HOSTDIR bind-mounted read-write at INSIDE. The environment is only
#   PATH, HOME=/root, LANG=C.UTF-8 (and TERM when exported); pass more
#   with env(1).
#   Whatever COMMAND leaves running is killed when it returns, and every
#   change outside the bound folders is gone. Returns COMMAND's status.

velloro_roots_cache() {
    echo "${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/velloro-roots"
}

# velloro_roots_sources SUITE [SOURCES HOST_SUITE]: the host's deb822
# sources (or SOURCES) with the host's suite name (or HOST_SUITE) replaced
# by SUITE in the Suites fields, "-updates" and "-security" included.
velloro_roots_sources() {
    local suite=$1 sources=${2:-/etc/apt/sources.list.d/debian.sources} host_suite=${3:-}
    [ -n "$host_suite" ] || host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -f "$sources" ] && [ -n "$host_suite" ] || {
        echo "roots: needs a Debian host with $sources" >&2
        return 1
    }
    sed -E "/^Suites:/ s/\\b$host_suite\\b/$suite/g" "$sources"
}

# velloro_roots_includes PURPOSE [CONTROL]: the packages asked for beyond
# the Essential set and apt, one a line; CONTROL defaults to the tree's
# debian/control.
velloro_roots_includes() {
    local purpose=$1 control=${2:-}
    [ -n "$control" ] || control=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/debian/control
    case $purpose in
        plain) ;;
        build)
            [ -f "$control" ] || { echo "roots: no $control" >&2; return 1; }
            echo build-essential
            echo debhelper
            echo lintian
            echo appstream
            echo desktop-file-utils
            # Build-Depends without versions, arches and profiles, as
            # "a|b" where there are alternatives; debhelper-compat is
            # debhelper's.
            awk '/^Build-Depends(-Indep|-Arch)?:/ { on = 1; sub(/^[^:]*:/, ""); print; next }
                 on && /^[ \t]/ { print; next } { on = 0 }' "$control" |
                tr ',' '\n' | sed -E 's/\([^)]*\)//g; s/\[[^]]*\]//g; s/<[^>]*>//g; s/[[:space:]]//g' |
                grep -v -e '^$' -e '^debhelper-compat$'
            ;;
        *)
            echo "roots: purpose is plain or build, not '$purpose'" >&2
            return 1
            ;;
    esac
}

velloro_root() (
    set -euo pipefail
    local suite=${1:?suite} purpose=${2:?purpose}
    shift 2
    local cache apt includes key here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    cache=$(velloro_roots_cache)
    mkdir -p "$cache"
    local listed
    listed=$(velloro_roots_includes "$purpose") || return 1
    listed=$(printf '%s\n' $listed "$@" | awk 'NF && !seen[$0]++')
    mapfile -t includes <<< "$listed"
    [ -n "$listed" ] || includes=()

    # One build at a time per suite: a suite's package lists and roots are
    # its own, so the two suites' roots are made side by side.
    exec 9> "$cache/lock-$suite"
    flock 9

    # The suite's package lists, private to the cache.
    apt=$cache/apt/$suite
    mkdir -p "$apt/sources.d" "$apt/lists/partial" "$apt/cache/archives/partial"
    velloro_roots_sources "$suite" > "$apt/sources.d/debian.sources"
    : > "$apt/status"
    local aptopts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/sources.d"
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
        -o "Dir::State::status=$apt/status" -o Debug::NoLocking=1
        -o APT::Install-Recommends=false -o Acquire::Check-Valid-Until=false)
    if ! apt-get -q "${aptopts[@]}" update > "$apt/update.log" 2>&1; then
        echo "roots: $suite package lists not updated (see $apt/update.log)" >&2
        ls "$apt/lists"/*_InRelease > /dev/null 2>&1 || return 1
    fi

    # Of alternatives, the first the suite has.
    local resolved=() alt choice p
    for alt in "${includes[@]}"; do
        choice=""
        for p in ${alt//|/ }; do
            if apt-cache "${aptopts[@]}" show "$p" > /dev/null 2>&1; then
                choice=$p
                break
            fi
        done
        [ -n "$choice" ] || { echo "roots: $suite has none of $alt" >&2; return 1; }
        resolved+=("$choice")
    done
    includes=("${resolved[@]}")

    # Everything that goes in, as resolved now, with its version.
    local closure
    closure=$(apt-get -s "${aptopts[@]}" install '?essential' apt "${includes[@]}" 2>&1) || {
        echo "roots: $suite $purpose cannot be resolved:" >&2
        echo "$closure" | grep -E '^E:|Depends:' >&2
        return 1
    }
    key=$( {
        echo "$suite $purpose ${includes[*]}"
        echo "$closure" | awk '/^Inst / { print $2, $3 }' | sort
        cat "$here/roots.sh"
        [ "$purpose" = plain ] || cat "$here/../../debian/control"
    } | sha256sum | cut -c1-16)
    [ $# -eq 0 ] || purpose=$purpose+$(echo "$*" | sha256sum | cut -c1-8)
    local dir=$cache/$suite-$purpose-$key
    if [ -f "$dir/done" ]; then
        echo "$dir/root"
        return 0
    fi

    echo "roots: making the $suite $purpose root ($dir)" >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    local include_arg=""
    [ ${#includes[@]} -eq 0 ] || include_arg=--include=$(IFS=,; echo "${includes[*]}")
    # Mirrors here may serve old Release files: apt in the root accepts them.
    timeout 1800 mmdebstrap --quiet --variant=apt $include_arg \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --aptopt='APT::Install-Recommends "false"' \
        "$suite" "$dir/root" "$apt/sources.d/debian.sources" >&2 || {
        rm -rf "$dir"
        echo "roots: mmdebstrap failed for $suite $purpose" >&2
        return 1
    }
    echo "$closure" | awk '/^Inst / { print $2, $3 }' | tr -d '()' | sort > "$dir/packages"
    touch "$dir/done"
    # Older roots of this suite and purpose are never used again.
    find "$cache" -maxdepth 1 -name "$suite-$purpose-*" ! -name "$suite-$purpose-$key" \
        -exec rm -rf {} +
    echo "$dir/root"
)

velloro_root_run() (
    set -euo pipefail
    local root=${1:?root}
    shift
    [ -x "$root/bin/sh" ] || { echo "roots: $root is no root" >&2; return 1; }
    local binds=()
    while [ $# -gt 0 ]; do
        case $1 in
            --bind) binds+=("$2"); shift 2 ;;
            --) shift; break ;;
            *) echo "roots: unknown option $1" >&2; return 1 ;;
        esac
    done
    [ $# -gt 0 ] || { echo "roots: no command" >&2; return 1; }
    local scratch
    mkdir -p "$(velloro_roots_cache)"
    scratch=$(mktemp -d "$(velloro_roots_cache)/run.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/upper" "$scratch/work" "$scratch/merged"
    # PID 1 of the new namespace sets up the mounts and waits for COMMAND;
    # its end takes every leftover process and mount with it.
    unshare --mount --pid --fork --propagation private -- bash -euc '
        root=$1 scratch=$2 term=$3 nbinds=$4
        shift 4
        m=$scratch/merged
        mount -t overlay overlay -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/work" "$m"
        mount -t proc proc "$m/proc"
        mount -t sysfs -o ro sysfs "$m/sys"
        mount --rbind /dev "$m/dev"
        mkdir -p "$m/dev/shm"
        mount -t tmpfs -o mode=1777 tmpfs "$m/dev/shm"
        mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
        if [ -f /etc/resolv.conf ]; then
            rm -f "$m/etc/resolv.conf"
            cp -L /etc/resolv.conf "$m/etc/resolv.conf"
        fi
        while [ "$nbinds" -gt 0 ]; do
            host=${1%%:*} inside=${1#*:}
            mkdir -p "$m$inside"
            mount --bind "$host" "$m$inside"
            shift
            nbinds=$((nbinds - 1))
        done
        shift  # --
        chroot "$m" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 ${term:+TERM=$term} "$@" &
        wait $!
    ' velloro-root "$root" "$scratch" "$(printenv TERM || true)" "${#binds[@]}" "${binds[@]}" -- "$@"
)

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case ${1:-} in
        run) shift; velloro_root_run "$@" ;;
        "") echo "usage: $0 SUITE plain|build [PACKAGE]... | run ROOT [--bind HOST:INSIDE]... -- COMMAND..." >&2; exit 2 ;;
        *) velloro_root "$@" ;;
    esac
fi
