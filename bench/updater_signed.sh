#!/usr/bin/env bash
# A signed update applied by the real updater to an installation that trusts
# its key (so every run verifies the signature), in interleaved rounds with
# bench/timing.sh: wall time, CPU time (user + system) and peak RSS, medians.
# The fixture is a generated installation of BENCH_GEN_MB megabytes (default
# 100; bench/generate_install.py, with BENCH_CONTENT=random of random bytes,
# so that the archive is about as large as the installation) and its complete
# update, signed with a fresh Ed25519 key. BENCH_UPDATER_BASELINE=/path/to/updater adds another build's
# updater (such as main's) to the same rounds; BENCH_STAGED=1 also times
# staged updates. Runs in TMPDIR (default /tmp): put it on a disk-backed file
# system to count the disk.
# usage: bench/updater_signed.sh BUILD_DIR [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
updater=$build/updater/updater
work=$(mktemp -d "${TMPDIR:-/tmp}/updater-signed.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
source "$here/timing.sh"

python3 "$here/generate_install.py" "$work/old" "$work/new" "${BENCH_GEN_MB:-100}" \
  ${BENCH_CONTENT:+"$BENCH_CONTENT"}
openssl genpkey -algorithm ed25519 -out "$work/release.key" 2>/dev/null
openssl pkey -in "$work/release.key" -pubout -out "$work/old/update-keys.pem"
cp "$work/old/update-keys.pem" "$work/new/update-keys.pem"
mkdir -p "$work/patch"
"$build/tools/make-update" --complete --sign "$work/release.key" "$work/old" "$work/new" \
  "$work/patch/update.upq" >/dev/null
archive_mb=$(du -m "$work/patch/update.upq" | cut -f1)
echo "signed complete update: ${archive_mb} MB archive, $(du -sm "$work/old" | cut -f1) MB" \
  "installation, $rounds interleaved rounds, in $(df --output=fstype "$work" | tail -1)"

bench_reset() {
  rm -rf "$work/inst" "$work/work" "$work/patch/update.status" "$work/patch/update.log"
  cp -a "$work/old" "$work/inst"
  sync
}
peers=("updater (normal)" "$updater $work/patch $work/inst $work/work")
if [ -n "${BENCH_UPDATER_BASELINE:-}" ]; then
  peers+=("baseline (normal)" "$BENCH_UPDATER_BASELINE $work/patch $work/inst $work/work")
fi
if [ -n "${BENCH_STAGED:-}" ]; then
  peers+=("updater (staged)" "$updater $work/patch $work/inst $work/inst/updated -1")
  if [ -n "${BENCH_UPDATER_BASELINE:-}" ]; then
    peers+=("baseline (staged)" "$BENCH_UPDATER_BASELINE $work/patch $work/inst $work/inst/updated -1")
  fi
fi
bench_rounds "$rounds" "${peers[@]}"
# Every run must have verified the signature and succeeded.
grep -q "CheckUpdateSignature: signature 1 of 1 verified" "$work/patch/update.log"
