#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: only missing packages are installed. Lists: scripts/packages/*.txt.
# An entry "a|b" is one thing under each release's name: the first name the
# release's package lists offer is the one wanted (Debian 13 splits
# qt6-svg-plugins out of Debian 12's libqt6svg6).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

installed() {
    dpkg-query -W -f='${Status}' "$1" 2> /dev/null | grep -q 'install ok installed'
}
# The first name of an entry that the package lists offer; empty if none.
offered() {
    local pkg
    for pkg in ${1//|/ }; do
        if [[ $(apt-cache policy "$pkg" 2> /dev/null) == *"Candidate: "[^\(]* ]]; then
            echo "$pkg"
            return
        fi
    done
}

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for entry in "${wanted[@]}"; do
    pkg=$entry
    [[ $entry != *"|"* ]] || pkg=$(offered "$entry")
    [ -n "$pkg" ] && installed "$pkg" || missing+=("$entry")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
chosen=()
for entry in "${missing[@]}"; do
    pkg=$(offered "$entry")
    [ -n "$pkg" ] || { echo "setup: this release offers none of ${entry//|/, }" >&2; exit 1; }
    chosen+=("$pkg")
done
echo "setup: installing ${chosen[*]}"
$sudo apt-get install -y -q --no-install-recommends "${chosen[@]}"
