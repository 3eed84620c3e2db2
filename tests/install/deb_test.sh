#!/usr/bin/env bash
# The packages: CPack makes the .debs (one per component: tarvelin,
# tarvelin-dev, tarvelin-tools, tarvelin-examples) and the .tar.xz into a
# temporary directory, as `make package` does; lintian --pedantic must
# report no error, warning or pedantic tag (overrides only where the layout
# is required); the control fields and paths are checked with dpkg-deb -f
# and -c; the .tar.xz must hold the same files as the .debs together; and
# the .debs extracted with dpkg-deb -x into a temporary root run: tarvelin
# with the example engine, make-update, upq and the updater on a small pair;
# vlm.pc names /usr and forces no -std. Nothing is ever
# installed on the machine. Skips (exit 77) without the Debian packaging
# tools; lintian is required (scripts/install-deps installs it).
# usage: deb_test.sh BUILD_DIR PRODUCT_VERSION
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/common.sh
source "$here/common.sh"
build=$(cd "$1" && pwd)
version=$2

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing (scripts/install-deps)"; exit 77; }
done
command -v lintian >/dev/null || fail "lintian is missing: run make deps (scripts/install-deps)"

quiet cpack --config "$build/CPackConfig.cmake" -G "DEB;TXZ" -B "$tmp/packages"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
packages=(tarvelin tarvelin-dev tarvelin-tools tarvelin-examples)
debs=()
for package in "${packages[@]}"; do
  deb=$tmp/packages/${package}_${version}_$arch.deb
  [ -f "$deb" ] || fail "no $deb: $(ls "$tmp/packages")"
  debs+=("$deb")
done
txz=$tmp/packages/tarvelin-$version-Linux.tar.xz
[ -f "$txz" ] || fail "no $txz: $(ls "$tmp/packages")"
[ "$(find "$tmp/packages" -maxdepth 1 -name '*.deb' | wc -l)" -eq ${#packages[@]} ] ||
  fail "other packages made: $(ls "$tmp/packages")"

# lintian as a packager runs it. Only "running with root privileges" may
# appear on its standard error.
status=0
lintian --pedantic --fail-on error,warning,pedantic --tag-display-limit 0 "${debs[@]}" \
  >"$tmp/lintian.out" 2>"$tmp/lintian.err" || status=$?
if [ "$status" -ne 0 ] || grep -q '^[EWP]:' "$tmp/lintian.out"; then
  cat "$tmp/lintian.out" "$tmp/lintian.err" >&2
  fail "lintian --pedantic rejects the packages (exit $status)"
fi
echo "lintian --pedantic: no error, warning or pedantic tag on ${packages[*]}"

# Control fields: names, the product version, dependencies between the
# packages and those found by dpkg-shlibdeps.
field() { dpkg-deb -f "$tmp/packages/${1}_${version}_$arch.deb" "$2"; }
# Depends, one a line, as written ("libc6 (>= 2.34)") and by name alone.
depends() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//; p; s/ (.*//'; }
expect_depends() {
  local package=$1; shift
  local dependency
  for dependency in "$@"; do
    grep -qxF -- "$dependency" <<<"$(depends "$package")" ||
      fail "$package: Depends lacks $dependency: $(field "$package" Depends)"
  done
}
for package in "${packages[@]}"; do
  [ "$(field "$package" Package)" = "$package" ] || fail "$package: Package $(field "$package" Package)"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: Version $(field "$package" Version)"
  [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package: Architecture"
  [ "$(field "$package" Maintainer)" = "$(field tarvelin Maintainer)" ] || fail "$package: Maintainer"
done
expect_depends tarvelin libc6 libstdc++6 libgtk-3-0 liblzma5 libzstd1
expect_depends tarvelin-tools python3 libc6 liblzma5 libzstd1
expect_depends tarvelin-dev "tarvelin (= $version)"
expect_depends tarvelin-examples "tarvelin (= $version)" libstdc++6
if depends tarvelin-tools | grep -q '^tarvelin'; then fail "the tools depend on the programs"; fi
if depends tarvelin | grep -q '^tarvelin'; then fail "the programs depend on another package of ours"; fi

# Paths: everything under /usr, each package with its document directory
# (copyright, changelog.gz), the programs executable.
all=""
for package in "${packages[@]}"; do
  contents=$(dpkg-deb -c "$tmp/packages/${package}_${version}_$arch.deb")
  files=$(awk '$1 !~ /^d/ {print $6}' <<<"$contents")
  for f in copyright changelog.gz; do
    grep -qxF "./usr/share/doc/$package/$f" <<<"$files" || fail "$package has no $f"
  done
  all+="$files"$'\n'
  eval "files_${package//-/_}=\$files"
  eval "contents_${package//-/_}=\$contents"
done
files=$(grep -v '^$' <<<"$all" | LC_ALL=C sort)
if grep -v '^\./usr/' <<<"$files"; then fail "files outside /usr"; fi
# shellcheck disable=SC2154  # set by eval above
for entry in "tarvelin lib/tarvelin/tarvelin" "tarvelin lib/tarvelin/updater" \
             "tarvelin_tools bin/upq" "tarvelin_tools bin/qbdiff" "tarvelin_tools bin/make-update"; do
  set -- $entry
  contents_var=contents_$1
  grep -qE "^-rwxr-xr-x .* \./usr/$2\$" <<<"${!contents_var}" ||
    fail "/usr/$2 is missing from $1 or not executable"
done
check_in() {
  local package=$1; shift
  local var=files_${package//-/_} f
  for f in "$@"; do
    grep -qxF "./usr/$f" <<<"${!var}" || fail "/usr/$f is not in $package"
  done
}
check_in tarvelin lib/tarvelin/updater.ini lib/tarvelin/updater.png lib/tarvelin/dependentlibs.list \
  "lib/$multiarch/tarvelin/libvlmalloc.so" share/man/man1/tarvelin.1.gz \
  share/man/man1/tarvelin-updater.1.gz share/doc/tarvelin/README.md \
  share/lintian/overrides/tarvelin
check_in tarvelin-dev include/vlm/bootstrap.h "lib/$multiarch/cmake/Vlm/VlmConfig.cmake" \
  "lib/$multiarch/cmake/Vlm/VlmTargets.cmake" "lib/$multiarch/pkgconfig/vlm.pc" \
  "lib/$multiarch/vlm/libvlm-runtime-stub.so" share/doc/tarvelin-dev/README.engine.md \
  share/doc/tarvelin-dev/examples/engine/CMakeLists.txt
check_in tarvelin-tools share/man/man1/upq.1.gz share/man/man1/qbdiff.1.gz \
  share/man/man1/make-update.1.gz share/doc/tarvelin-tools/README.publishing.md \
  share/doc/tarvelin-tools/formats/upq-format.md
check_in tarvelin-examples "lib/$multiarch/tarvelin-examples/libqir.so"

# The .tar.xz holds the same files under its top folder.
tar_files=$(tar -tJf "$txz" | grep -v '/$' | sed 's|^[^/]*/|./usr/|' | LC_ALL=C sort)
diff <(echo "$files") <(echo "$tar_files") >&2 || fail "the .tar.xz and the .debs differ"
echo "$(wc -l <<<"$files") files in the .debs and the .tar.xz"

# Run from the extracted packages.
root=$tmp/root
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
done
usr=$root/usr
lay_out "$usr/lib/tarvelin" "$tmp/v1" "$usr/lib/$multiarch/tarvelin-examples/libqir.so"
expect_engine "$tmp/v1" 1.0 "$version"
for tool in upq qbdiff make-update; do
  quiet "$usr/bin/$tool" --help
done
mkdir -p "$tmp/v2"
cp -a "$tmp/v1/." "$tmp/v2/"
echo "a file of the second version" >"$tmp/v2/defaults/new.txt"
rm "$tmp/v2/defaults/engine.txt"
printf 'x' >>"$tmp/v2/updater.ini"
updated=$(update_pair "$usr/bin" "$tmp/v1" "$tmp/v2")
expect_engine "$updated" 1.0 "$version"

# vlm.pc names /usr itself: pkg-config drops /usr/include as a system
# directory (here the extracted root stands in for /), and no -std is forced.
pc=$usr/lib/$multiarch/pkgconfig/vlm.pc
grep -qx 'prefix=/usr' "$pc" || fail "vlm.pc does not name /usr: $(cat "$pc")"
cflags=$(PKG_CONFIG_PATH="$(dirname "$pc")" PKG_CONFIG_SYSTEM_INCLUDE_PATH=/usr/include \
         pkg-config --cflags vlm)
[ "${cflags% }" = "-pthread" ] || fail "pkg-config --cflags vlm: '$cflags'"
echo "1 passed, 0 failed"
