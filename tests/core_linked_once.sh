#!/usr/bin/env bash
# Fails when a program that links the application library also carries a copy of
# the core of its own: a strong global symbol of libtalvero_core.a defined in the
# program itself. Two copies mean two of every static and meta-object of the core.
# Usage: core_linked_once.sh <libtalvero_core.a> <program>...
set -euo pipefail
core="$1"
shift
# Inline functions and template instances ("W", "V") may appear in every module;
# code and data of the core ("T", "D", "B", "R") may not.
strong() { nm --defined-only --extern-only --format=posix "$1" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ {print $1}' | sort -u; }
core_symbols=$(mktemp)
trap 'rm -f "$core_symbols"' EXIT
strong "$core" > "$core_symbols"
[ -s "$core_symbols" ] || { echo "no symbols in $core"; exit 1; }
failed=0
for program in "$@"; do
  twice=$(strong "$program" | comm -12 "$core_symbols" -)
  if [ -n "$twice" ]; then
    echo "$program: $(wc -l <<<"$twice") core symbols of its own, e.g. $(head -1 <<<"$twice")"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "$# programs take the core from the application library only"
exit "$failed"
