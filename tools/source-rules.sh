#!/usr/bin/env bash
# Source rules a compiler does not enforce. Exit 1 and name the lines that
# break one.
#
# No co_await in the condition of an if, while or switch: g++ 12.2 puts the
# condition's temporary into the coroutine frame of a function without
# locals, over another slot, and the first resume jumps to a state that does
# not exist (the process dies on its first request). Await into a variable,
# then test it. Clang, which the sanitizer build uses, is not affected, so
# only this check catches a new one.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
pattern='\b(if|while|switch) *\([^)]*\bco_await\b'
if hits=$(grep -rnE --include='*.cpp' --include='*.h' "$pattern" src tests); then
  echo "co_await in a condition (await into a variable first):"
  echo "$hits"
  exit 1
fi
# The README's Layout table names every folder of src/ (internal/ ones are
# part of their unit), so it cannot fall behind the tree.
missing=$(find src -mindepth 1 -type d ! -name internal | sort | while read -r d; do
  grep -qF "| \`$d\` |" README.md || echo "$d"
done)
if [ -n "$missing" ]; then
  echo "README's Layout table does not name these folders:"
  echo "$missing"
  exit 1
fi
echo "source rules: ok"
