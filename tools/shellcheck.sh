#!/usr/bin/env bash
# Every shell script of the tree through shellcheck at warning level: files
# named *.sh, and files whose first line starts a POSIX shell or bash. Sourced
# files are followed (-x). Exit 1 on any finding.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
if ! command -v shellcheck >/dev/null; then
  echo "shellcheck is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard)
else
  mapfile -t files < <(find . -path ./node_modules -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||')
fi
scripts=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in node_modules/*) continue ;; esac
  if [[ "$f" == *.sh ]] || head -n1 "$f" 2>/dev/null | grep -qE '^#!(/usr)?/bin/(env )?(ba|da)?sh\b'; then
    scripts+=("$f")
  fi
done
shellcheck -S warning -x "${scripts[@]}" || exit 1
echo "shellcheck: ${#scripts[@]} scripts clean"
