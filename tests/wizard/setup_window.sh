#!/bin/bash
# The wizard's window for real on an Xvfb display, driven from the keyboard with xdotool:
# Next on the terms page without agreeing brings up the agree message, which Enter dismisses,
# and the wizard stays on its page. Run by ctest through xvfb-run; needs SETUP (the program).
set -u
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: ./setup.sh installs xvfb and xdotool"; exit 1; }
done
"$SETUP" --selftest || { echo "--selftest did not exit with 0"; exit 1; }
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$home"' EXIT
"$SETUP" --home "$home/.Mirlet" >"$home/out.txt" 2>&1 &
pid=$!
windows() { xdotool search --name "^Mirlet Setup$" 2>/dev/null | wc -l; }
win=$(timeout 30 xdotool search --sync --name "^Mirlet Setup$" | head -1)
[ -n "$win" ] || { echo "no window titled Mirlet Setup"; exit 1; }
xdotool windowfocus --sync "$win" 2>/dev/null
# Waits up to ten seconds for `windows` to give $1.
expect_windows() {
  for _ in $(seq 100); do [ "$(windows)" -eq "$1" ] && return 0; sleep 0.1; done
  echo "$2: $(windows) windows titled Mirlet Setup, expected $1"; exit 1
}
xdotool key Return
expect_windows 2 "Next without agreeing shows no message"
xdotool key Return
expect_windows 1 "the agree message did not close"
kill -0 "$pid" || { echo "the wizard ended"; exit 1; }
echo ok
