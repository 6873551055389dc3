#!/usr/bin/env bash
# The clean-root helpers of scripts/lib/roots.sh that other scripts lean on:
# which packages a build root gets from debian/control, how the host's
# package source becomes another suite's, and what velloro_root_run
# promises (a throwaway root, bound folders kept, a clean environment,
# nothing left running). The run cases need root, mount and unshare, and
# build a tiny root from the host's own programs; without them (as in a
# package build's root) they are skipped (exit 77).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/roots.sh
. "$here/../../scripts/lib/roots.sh"

passed=0
failed=0
check() {  # NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- Build-Depends as a build root wants them -----------------------------
cat > "$scratch/control" << 'EOF'
Source: demo
Build-Depends: debhelper-compat (= 13),
               cmake (>= 3.25),
               libfoo-dev [amd64 arm64],
               qt6-svg-plugins <!nocheck> | libqt6svg6 (<< 6.6) <!nocheck>,
               xvfb <!nocheck>,
Build-Depends-Indep: pandoc
Build-Conflicts: not-this
Standards-Version: 4.7.2

Package: demo
Depends: nor-this
EOF
checkers="build-essential debhelper lintian appstream desktop-file-utils"
check "build root: checkers, then Build-Depends without versions, arches and profiles" \
    "$checkers cmake libfoo-dev qt6-svg-plugins|libqt6svg6 xvfb pandoc" \
    "$(velloro_roots_includes build "$scratch/control" | tr '\n' ' ' | sed 's/ $//')"
check "plain root: nothing beyond the Essential set and apt" \
    "" "$(velloro_roots_includes plain "$scratch/control")"
velloro_roots_includes other "$scratch/control" > /dev/null 2>&1
check "an unknown purpose is refused" 1 $?

# --- The host's package source, for another suite -------------------------
cat > "$scratch/host.sources" << 'EOF'
Types: deb
# the bookworm mirror
URIs: http://mirror.example/bookworm-archive
Suites: bookworm bookworm-updates
Components: main

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
EOF
cat > "$scratch/want.sources" << 'EOF'
Types: deb
# the bookworm mirror
URIs: http://mirror.example/bookworm-archive
Suites: trixie trixie-updates
Components: main

Types: deb
URIs: http://mirror.example/debian-security
Suites: trixie-security
Components: main
EOF
check "only the Suites fields name the new suite" \
    "$(cat "$scratch/want.sources")" \
    "$(velloro_roots_sources trixie "$scratch/host.sources" bookworm)"
check "the host's own suite comes out unchanged" \
    "$(cat "$scratch/host.sources")" \
    "$(velloro_roots_sources bookworm "$scratch/host.sources" bookworm)"

# --- velloro_root_run -----------------------------------------------------
skip_runs=""
[ "$(id -u)" -eq 0 ] || skip_runs="not root"
for tool in unshare mount chroot ldd; do
    command -v "$tool" > /dev/null || skip_runs="no $tool here"
done
if [ -n "$skip_runs" ]; then
    echo "roots: $passed passed, $failed failed (run cases skipped: $skip_runs)"
    [ "$failed" -eq 0 ] || exit 1
    exit 77
fi

# A root of a few host programs and their libraries.
root=$scratch/root
mkdir -p "$root"/{proc,sys,dev,tmp,etc,root}
for program in sh env sleep cat ls; do
    path=$(command -v "$program")
    cp -L --parents "$path" "$root"
    [ "$path" = /bin/sh ] || [ -e "$root/bin/sh" ] || cp -L --parents /bin/sh "$root"
    ldd "$path" | grep -o '/[^ ]*' | while read -r lib; do cp -L --parents "$lib" "$root"; done
done
[ -e "$root/usr/bin/env" ] || { mkdir -p "$root/usr/bin"; cp -L "$(command -v env)" "$root/usr/bin/env"; }
echo stale > "$root/tmp/left-by-the-root"
export XDG_CACHE_HOME=$scratch/cache
mkdir -p "$XDG_CACHE_HOME/velloro-roots" "$scratch/out"

velloro_root_run "$root" -- sh -c 'exit 7'
check "the command's exit status comes back" 7 $?

check "the environment is only PATH, HOME and LANG" \
    "HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    "$(env -i FOREIGN=1 PATH="$PATH" XDG_CACHE_HOME="$XDG_CACHE_HOME" bash -c ". '$here/../../scripts/lib/roots.sh'; velloro_root_run '$root' -- env" | sort | tr '\n' ' ' | sed 's/ $//')"

velloro_root_run "$root" --bind "$scratch/out:/out" -- sh -c '
    echo kept > /out/result
    echo gone > /etc/marker
    ls -A /tmp > /out/tmp-listing
    echo new > /tmp/new
    sleep 987654 &
'
check "the bound folder keeps what was written" kept "$(cat "$scratch/out/result" 2>&1)"
check "writes outside it do not reach the root" absent "$([ -e "$root/etc/marker" ] && echo present || echo absent)"
check "/tmp starts empty, whatever the root holds" "" "$(cat "$scratch/out/tmp-listing")"
check "the root's own /tmp is untouched" left-by-the-root "$(ls "$root/tmp")"
sleep 0.2
check "nothing started inside outlives the command" "" "$(pgrep -f 'sleep 987654')"
check "no scratch folder or mount is left" "" \
    "$(ls "$XDG_CACHE_HOME/velloro-roots"; grep -c "$XDG_CACHE_HOME" /proc/mounts | grep -v '^0$')"

velloro_root_run "$scratch/out" -- true > /dev/null 2>&1
check "a folder that is no root is refused" 1 $?

echo "roots: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
