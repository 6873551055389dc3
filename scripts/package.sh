#!/usr/bin/env bash
# bash scripts/package.sh bookworm|trixie
#
# Builds the Debian package velloro-bridge for that suite inside a clean,
# cached root of the suite (scripts/lib/roots.sh): the work tree's source
# files (see below), dpkg-buildpackage with the suite's own
# compiler and Qt and the tests that need no virtual machine, then the
# suite's lintian (errors and warnings fail), appstreamcli validate and
# desktop-file-validate on the files the .deb ships. Everything lands in
# ${BUILD_DIR:-build}/packages/SUITE/ (the build log in build.log there);
# the absolute path of the .deb is the last line on stdout, all else goes
# to stderr. DEB_BUILD_OPTIONS is passed on (parallel=6 unless it says
# otherwise; nocheck builds without the tests); VERBOSE=1 shows the build
# as it runs. A package already built from the same source files (and
# tested, unless nocheck is asked for) is not built again. Needs root.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/roots.sh
. "$tree/scripts/lib/roots.sh"

suite=${1:-}
case $suite in
    bookworm | trixie) ;;
    *) echo "usage: $0 bookworm|trixie" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "package: needs root (mmdebstrap, chroot)" >&2; exit 1; }

# The host needs only mmdebstrap (and git); the rest is in the root.
if ! command -v mmdebstrap > /dev/null; then
    echo "package: installing mmdebstrap" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap >&2 ||
        { apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -q --no-install-recommends mmdebstrap >&2; }
fi

build=${BUILD_DIR:-$tree/build}
mkdir -p "$build"
out=$(cd "$build" && pwd)/packages/$suite
mkdir -p "$out"
exec 8> "$out/.lock"
flock 8

log() { echo "package: $*" >&2; }

version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$tree/debian/changelog")
work=$out/work
rm -rf "$work"
mkdir -p "$work/velloro-bridge-$version"
# The source: by default the work tree's files that git tracks or would
# track (new files not yet added, no build folders or other ignored files);
# with VELLORO_PACKAGE_SOURCE=HEAD (or any commit) that commit's tree.
source_rev=${VELLORO_PACKAGE_SOURCE:-}
if [ -n "$source_rev" ]; then
    log "source: commit $(git -C "$tree" rev-parse --short "$source_rev")"
    git -C "$tree" archive "$source_rev" | tar -C "$work/velloro-bridge-$version" -xf -
else
    log "source: work tree"
    git -C "$tree" ls-files -z --cached --others --exclude-standard |
        tar -C "$tree" --null -T - --ignore-failed-read -cf - 2> /dev/null |
        tar -C "$work/velloro-bridge-$version" -xf -
fi

export_opts=${DEB_BUILD_OPTIONS:-}
case " $export_opts " in
    *" parallel="*) ;;
    *) export_opts="${export_opts:+$export_opts }parallel=6" ;;
esac

# The same source built before, with its tests if these are wanted: that
# package again (the VM suite asks for the one the packaging suite made).
digest=$(cd "$work/velloro-bridge-$version" && find . -type f -print0 | sort -z |
    xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
tested=1
case " $export_opts " in *" nocheck "*) tested=0 ;; esac
if read -r built_digest built_tested 2> /dev/null < "$out/source.digest" &&
    [ "$built_digest" = "$digest" ] && [ "$built_tested" -ge "$tested" ]; then
    deb=$(cd "$out" && ls velloro-bridge_*.deb 2> /dev/null | grep -v dbgsym | head -n 1 || true)
    if [ -n "$deb" ]; then
        log "$suite package of this source already built and checked: $out/$deb"
        echo "$out/$deb"
        exit 0
    fi
fi
rm -f "$out/source.digest"

started=$SECONDS
root=$(velloro_root "$suite" build | tail -n 1)
log "$suite build root $root ($((SECONDS - started)) s)"
steps='
set -e
cd /build/velloro-bridge-'"$version"'
echo "== dpkg-buildpackage"
dpkg-buildpackage -us -uc
cd /build
echo "== lintian $(lintian --version)"
lintian --fail-on error,warning --info --display-level ">=warning" velloro-bridge_*.changes
echo "== shipped desktop entry and metainfo"
rm -rf /tmp/contents
dpkg-deb -x velloro-bridge_*.deb /tmp/contents
desktop-file-validate /tmp/contents/usr/share/applications/*.desktop
appstreamcli validate --no-net /tmp/contents/usr/share/metainfo/*.metainfo.xml
echo "== done"
'
log "building in the $suite root (log: $out/build.log)"
started=$SECONDS
status=0
if [ "${VERBOSE:-0}" = 1 ]; then
    velloro_root_run "$root" --bind "$work:/build" -- \
        env DEB_BUILD_OPTIONS="$export_opts" sh -c "$steps" 2>&1 | tee "$out/build.log" >&2 || status=$?
else
    velloro_root_run "$root" --bind "$work:/build" -- \
        env DEB_BUILD_OPTIONS="$export_opts" sh -c "$steps" > "$out/build.log" 2>&1 || status=$?
fi
if [ "$status" -ne 0 ]; then
    tail -n 60 "$out/build.log" >&2
    log "$suite build or checks failed ($status); whole log: $out/build.log"
    exit 1
fi
log "$suite package built and checked in $((SECONDS - started)) s"

deb=$(cd "$work" && ls velloro-bridge_*.deb | grep -v dbgsym | head -n 1)
rm -f "$out"/*.deb
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/" 2> /dev/null || true
echo "$digest $tested" > "$out/source.digest"
echo "$out/$deb"
