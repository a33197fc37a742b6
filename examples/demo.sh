#!/usr/bin/env bash
# A fax travelling end to end through the embedded manager, in a few seconds.
#
#   examples/demo.sh path/to/casfax [OUTPUT-FOLDER]
#
# Uses a throwaway spool folder, the fast line model and the manual clock, so nothing of the
# user's own spool is touched and `watch` does not wait for the wall clock. The received fax's
# pages (a PDF and a PNG per page) and a preview of the letter are left in OUTPUT-FOLDER
# (build/demo when not given), written over each run, for the user to open.
set -euo pipefail

tool=${1:?usage: demo.sh path/to/casfax [OUTPUT-FOLDER]}
out=${2:-build/demo}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/casfax-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT

casfax() { "$tool" --spool "$work/spool" --fast-line --manual-clock "$@"; }
heading() { printf '\n=== %s\n\n' "$*"; }

heading "The fax manager"
casfax status
number=5550100  # the embedded manager's own number: faxes sent there arrive in its receive queue

cat >"$work/letter.txt" <<'EOF'
Dear Bob,

The figures you asked for are on the next page.

Regards,
Alice
EOF
cat >"$work/figures.txt" <<'EOF'
Quarter   Sales
Q1        1,204
Q2        1,388
EOF

heading "Sending letter.txt and figures.txt with a cover page to $number"
sent=$(casfax send "$work/letter.txt" "$work/figures.txt" --to "$number" --name "Bob" \
  --from "Alice" --cover $'Two pages follow:\n  a letter and the sales figures.')
handle=${sent%% *}
echo "queued as event $sent"
casfax list

heading "Following the line until the task queue is empty"
casfax watch

heading "The log"
casfax list log
casfax show "$handle"

heading "The received fax"
casfax list received
received=$(casfax list received | awk 'NR == 2 { print $1 }')
casfax show "$received"

heading "The received fax's pages, as a PDF and a PNG per page"
casfax export "$received" -o "$out/received.pdf" --force
casfax export "$received" -o "$out/received.png" --force
casfax preview "$work/letter.txt" -o "$out/letter-preview.pdf"

heading "Open them"
echo "The received fax's pages and the letter's preview are in $out:"
ls "$out"/received.pdf "$out"/received-*.png "$out"/letter-preview.pdf
