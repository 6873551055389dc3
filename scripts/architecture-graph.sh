#!/bin/bash
# Prints the build's target graph as the mermaid block that
# docs/architecture.md shows; with --update, writes it into the page.
# CTest's layers.architecture_page fails while the two differ.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command=graph
[[ ${1:-} == --update ]] && command=update
exec python3 "$root/tests/layers/layers.py" "$command" "${CMAKE:-cmake}" "$root"
