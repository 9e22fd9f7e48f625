#!/usr/bin/env bash
# Installs the build into a scratch prefix the way a user or a package would, then checks
# the installed tree file by file and runs what it installed.
#
# Set by the build (dist/CMakeLists.txt): BUILD_DIR, CMAKE, VERSION, BINDIR, DATADIR, MANDIR,
# DOCDIR, and WITH_WIZARD, WITH_DEMO, WITH_MANUAL (yes or no) for the optional parts.
# Exits 0 when everything holds, 1 on the first difference, 77 (skipped) when a checker the
# test needs is not installed.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

command -v desktop-file-validate >/dev/null ||
  { echo "skipped: desktop-file-validate is not installed (package desktop-file-utils)"; exit 77; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mirlet-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

"$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

# Every file, and nothing else.
expected=(
  "$BINDIR/mirlet"
  "$BINDIR/gravelin_install"
  "$BINDIR/gravelin_pack"
  "$DATADIR/applications/mirlet.desktop"
  "$DOCDIR/README.md"
)
[ "$WITH_WIZARD" = yes ] && expected+=("$BINDIR/mirlet_setup" "$DATADIR/applications/mirlet-setup.desktop")
[ "$WITH_DEMO" = yes ] && expected+=("$DATADIR/mirlet/demo.bin")
[ "$WITH_MANUAL" = yes ] && expected+=("$MANDIR/man1/mirlet.1.gz")
printf '%s\n' "${expected[@]}" | sort >"$scratch/expected"
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$scratch/installed"
diff -u "$scratch/expected" "$scratch/installed" >&2 || fail "the installed files differ from the list above"

for program in mirlet gravelin_install gravelin_pack; do
  [ -x "$prefix/$BINDIR/$program" ] || fail "$BINDIR/$program is not executable"
done

mirlet=$prefix/$BINDIR/mirlet
version=$("$mirlet" --version) || fail "mirlet --version ended with status $?"
[ "$version" = "mirlet $VERSION" ] || fail "mirlet --version said \"$version\", not \"mirlet $VERSION\""

# The menu entries: valid, named as users look for them, starting installed programs.
check_entry() {  # file, name, program
  local entry=$prefix/$DATADIR/applications/$1
  desktop-file-validate "$entry" || fail "$1 does not validate"
  grep -qx "Name=$2" "$entry" || fail "$1 is not named $2"
  grep -qx "Exec=$3" "$entry" || fail "$1 does not start $3"
  grep -qx "TryExec=$3" "$entry" || fail "$1 does not try $3"
  [ -x "$prefix/$BINDIR/$3" ] || fail "$1 starts $3, which is not installed"
}
check_entry mirlet.desktop Mirlet mirlet
if [ "$WITH_WIZARD" = yes ]; then
  check_entry mirlet-setup.desktop "Mirlet Setup" mirlet_setup
else
  echo "skipped: the Mirlet Setup entry (no mirlet_setup in this build)"
fi

# The manual page: made from this very program's usage text, so every option is in it.
if [ "$WITH_MANUAL" = yes ]; then
  manual=$(gzip -dc "$prefix/$MANDIR/man1/mirlet.1.gz")
  grep -q '^\.TH MIRLET "1"' <<<"$manual" || fail "the manual page has no MIRLET(1) title"
  grep -qF "mirlet $VERSION" <<<"$manual" || fail "the manual page does not give version $VERSION"
  options=$("$mirlet" --help | grep -oE -- '--[a-z0-9-]+' | sort -u)
  [ -n "$options" ] || fail "mirlet --help lists no options"
  for option in $options; do
    grep -qF -- "${option//-/\\-}" <<<"$manual" || fail "the manual page lacks $option"
  done
else
  echo "skipped: the manual page (no help2man in this build)"
fi

# The demo firmware, booted by the installed program from where it was installed.
if [ "$WITH_DEMO" = yes ]; then
  mkdir "$scratch/run"
  (cd "$scratch/run" &&
     "$mirlet" "$prefix/$DATADIR/mirlet/demo.bin" --free-run --no-status --input 49 >out.txt 2>err.txt) ||
    { cat "$scratch/run/err.txt" >&2; fail "the installed demo ended with status $?"; }
  grep -qF "Processor: main ID 0x69059153" "$scratch/run/out.txt" || fail "the installed demo did not answer 4"
  grep -q "Good night\.$" "$scratch/run/out.txt" || fail "the installed demo did not run to its end"
  grep -qx "stopped: the guest entered CP14 power mode 3 (sleep)." "$scratch/run/out.txt" ||
    fail "the installed demo did not stop asleep"
else
  echo "skipped: the demo firmware (no ARM cross compiler in this build)"
fi
echo "installed and checked: ${#expected[@]} files under $prefix"
