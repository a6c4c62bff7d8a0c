#!/usr/bin/env bash
# check_packages_check.sh ROOT BUILD_DIR: scripts/check-packages on BUILD_DIR's cache, once with
# scripts/packages.txt as it is (it passes) and once per case with one package taken out of a
# copy of it (it fails and names the package that owns what the list no longer brings).
set -euo pipefail
root=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/check_packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
check() { python3 "$root/scripts/check-packages" "$@" "$build" >"$work/out" 2>&1; }
fail() {
  echo "FAIL: $*" >&2
  cat "$work/out" >&2
  exit 1
}

check || fail "the list as it is does not pass"

# package taken out | what the check must name (the file and the package that owns it)
while IFS='|' read -r package file owner; do
  grep -vx "$package" "$root/scripts/packages.txt" >"$work/packages.txt"
  if check --packages "$work/packages.txt"; then fail "passes without $package"; fi
  grep -E "^check-packages: $file .*belongs to ([^ ]+, )*$owner[, ]" "$work/out" >/dev/null ||
    fail "without $package: no line naming $file and $owner"
done <<'CASES'
pkg-config|/usr/bin/pkg-config|pkgconf
clang-format|/usr/lib/llvm-14/bin/clang-format|clang-format-14
libssl-dev|/usr/lib/x86_64-linux-gnu/libssl.so|libssl-dev
libantlr-dev|/usr/lib/libantlr-pic.a|libantlr-dev
CASES

# A listed package that is not installed is named too.
{ cat "$root/scripts/packages.txt"; echo "no-such-package-here"; } >"$work/packages.txt"
if check --packages "$work/packages.txt"; then fail "passes with a package that is not installed"; fi
grep -q '^check-packages: no-such-package-here: listed in .* but not installed' "$work/out" ||
  fail "the package that is not installed is not named"
echo "the package check passes on the list and names each package taken out of it"
