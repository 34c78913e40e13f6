#!/bin/sh
# Writes the manual page vorn-node-v2(8): the program's own usage text (its
# option table and subcommand list, as `-h` prints them) set into the
# template's @COMMANDS@ and @OPTIONS@ lines, so every option the program
# knows is in the page by itself.
#   manpage.sh <binary> <template> <version> <output>
set -eu
bin=$1 template=$2 version=$3 out=$4
usage=$(mktemp)
trap 'rm -f "$usage"' EXIT
# -h prints the usage text on standard error and exits with 2.
"$bin" -h 2>"$usage" >/dev/null || true
grep -q '^启动参数:' "$usage" || { echo "manpage.sh: no option list in the output of $bin -h" >&2; exit 1; }

awk -v version="$version" '
  function roff(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    sub(/^[.\047]/, "\\\\&&", s)
    return s
  }
  FNR == NR {
    if ($0 == "子命令:") { part = "cmd"; next }
    if ($0 == "启动参数:") { part = "opt"; next }
    if ($0 == "") { if (part == "opt" && nopt) part = "tail"; else if (part == "cmd") part = ""; next }
    if (part == "cmd") {
      line = $0
      sub(/^  /, "", line)
      # the description follows the last run of two or more blanks
      desc = line
      if (match(line, /  +[^ ]+$/)) {
        syn = substr(line, 1, RSTART - 1); desc = substr(line, RSTART); sub(/^ +/, "", desc)
      } else { syn = line; desc = "" }
      gsub(/  +/, " ", syn)
      cmds = cmds ".TP\n.B " roff(syn) "\n" roff(desc) "\n"
    } else if (part == "opt") {
      if ($0 ~ /^  -/) {
        head = $0; sub(/^  /, "", head)
        n = split(head, w, " ")
        opts = opts ".TP\n" (n > 1 ? ".BI \"" roff(w[1]) " \" " w[2] : ".B " roff(w[1])) "\n"
        nopt++
      } else {
        help = $0; sub(/^    \t/, "", help)
        opts = opts roff(help) "\n"
      }
    } else if (part == "tail") {
      tail = tail roff($0) "\n"
    }
    next
  }
  $0 == "@COMMANDS@" { printf "%s", cmds; next }
  $0 == "@OPTIONS@" { printf "%s", opts; if (tail != "") printf ".PP\n%s", tail; next }
  { gsub(/@VERSION@/, version); print }
' "$usage" "$template" >"$out"
