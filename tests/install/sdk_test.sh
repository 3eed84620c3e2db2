#!/usr/bin/env bash
# cmake --install into a temporary prefix, moved elsewhere afterwards (the
# installed tree must not depend on where it was installed). From the moved
# prefix alone: the example engine built out of tree with find_package(Vlm)
# and with pkg-config (both under -z defs, which the example undoes for the
# engine), installation directories laid out from the installed programs and
# started, an update between them made with the installed tools and applied
# by the installed updater, and a program run on the installed allocator.
# usage: sdk_test.sh BUILD_DIR PRODUCT_VERSION
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/common.sh
source "$here/common.sh"
build=$(cd "$1" && pwd)
version=$2

quiet cmake --install "$build" --prefix "$tmp/staging"
mv "$tmp/staging" "$tmp/prefix"
prefix=$tmp/prefix
app=$prefix/lib/tarvelin
example=$prefix/share/doc/tarvelin-dev/examples/engine
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
archlib=lib/$multiarch

for f in lib/tarvelin/tarvelin lib/tarvelin/updater lib/tarvelin/updater.ini \
         lib/tarvelin/updater.png lib/tarvelin/dependentlibs.list \
         "$archlib/tarvelin-examples/libqir.so" bin/upq bin/qbdiff bin/make-update \
         "$archlib/tarvelin/libvlmalloc.so" include/vlm/bootstrap.h include/vlm/time_stamp.h \
         "$archlib/cmake/Vlm/VlmConfig.cmake" "$archlib/cmake/Vlm/VlmConfigVersion.cmake" \
         "$archlib/pkgconfig/vlm.pc" "$archlib/vlm/libvlm-runtime-stub.so" \
         share/doc/tarvelin/README.md share/doc/tarvelin-dev/README.engine.md \
         share/doc/tarvelin-tools/formats/upq-format.md share/man/man1/upq.1.gz; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for f in lib/tarvelin/tarvelin lib/tarvelin/updater bin/upq bin/qbdiff bin/make-update; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done
[ ! -e "$app/libqir.so" ] || fail "the example engine is installed in the installation folder"
# Nothing refers to the build tree: no run path in the binaries, no path in
# the SDK's text files.
for f in "$app/tarvelin" "$app/updater" "$prefix"/bin/upq "$prefix"/bin/qbdiff \
         "$prefix/$archlib/tarvelin/libvlmalloc.so"; do
  if readelf -d "$f" | grep -E 'RPATH|RUNPATH'; then fail "$f keeps a run path"; fi
done
if grep -rlF -e "$build" -e "$tmp/staging" "$prefix/$archlib/cmake" "$prefix/$archlib/pkgconfig"; then
  fail "the SDK files name the build tree or the install prefix"
fi

# The example engine with find_package, version 1.0.
cmake_build=$tmp/engine-cmake
quiet cmake -S "$example" -B "$cmake_build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DENGINE_VERSION=1.0 -DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,defs
grep -qxF "Vlm_DIR:PATH=$prefix/$archlib/cmake/Vlm" "$cmake_build/CMakeCache.txt" ||
  fail "find_package(Vlm) did not take the installed package: $(grep Vlm_DIR "$cmake_build/CMakeCache.txt")"
quiet cmake --build "$cmake_build"
grep -q -- '-std=.*20' "$cmake_build/build.ninja" || fail "Vlm::engine does not ask for C++20"
# The check link against the runtime stub passed.
[ -f "$cmake_build/libqir-runtime-names.so" ] || fail "no check link against Vlm::runtime_stub"

# An unknown component is named.
mkdir "$tmp/component"
cat >"$tmp/component/CMakeLists.txt" <<'EOF2'
cmake_minimum_required(VERSION 3.25)
project(component LANGUAGES CXX)
find_package(Vlm CONFIG REQUIRED COMPONENTS engine nosuch)
EOF2
out=$(cmake -S "$tmp/component" -B "$tmp/component/build" -DCMAKE_PREFIX_PATH="$prefix" 2>&1) &&
  fail "find_package(Vlm COMPONENTS nosuch) succeeded"
grep -qF 'Vlm component "nosuch" is unknown (components: engine, runtime_stub)' <<<"$out" ||
  fail "find_package(Vlm COMPONENTS nosuch) does not name the component: $out"

# The example engine with pkg-config, version 2.0.
pc_build=$tmp/engine-pc
mkdir "$pc_build"
export PKG_CONFIG_PATH=$prefix/$archlib/pkgconfig
cflags=$(pkg-config --cflags vlm)
# Relocatable: the headers found from vlm.pc's own directory; the C++
# standard is the compiler command's to give.
for flag in -pthread "-I$prefix/$archlib/pkgconfig/../../../include"; do
  grep -qwF -- "$flag" <<<"$cflags" || fail "pkg-config --cflags vlm lacks $flag: $cflags"
done
if grep -q -- '-std=' <<<"$cflags"; then fail "vlm.pc forces a standard: $cflags"; fi
[ "$(pkg-config --modversion vlm)" = "$version" ] || fail "vlm.pc version $(pkg-config --modversion vlm)"
quiet make -C "$pc_build" -f "$example/Makefile" ENGINE_VERSION=2.0 LDFLAGS=-Wl,-z,defs
quiet make -C "$pc_build" -f "$example/Makefile" ENGINE_VERSION=2.0 check-runtime-names
# A name tarvelin does not export is found at link time, by name.
stub=$(pkg-config --variable=runtimestub vlm)
cat >"$tmp/bad_engine.cc" <<'EOF2'
#include "vlm/time_stamp.h"
extern "C" void vlm_not_exported();
extern "C" long BadEngine() {
  vlm_not_exported();
  return static_cast<long>(vellum::TimeStamp::Now().RawNanoseconds());
}
EOF2
# shellcheck disable=SC2046  # pkg-config's flags are words
out=$(c++ -std=c++20 $(pkg-config --cflags vlm) -fPIC -shared -o "$tmp/bad.so" "$tmp/bad_engine.cc" \
        -Wl,-z,defs "$stub" 2>&1) && fail "the check link accepted a name tarvelin does not export"
grep -qF 'undefined reference to `vlm_not_exported' <<<"$out" ||
  fail "the check link does not name the missing symbol: $out"
if grep -q 'TimeStamp' <<<"$out"; then fail "the check link refused an exported name: $out"; fi
unset PKG_CONFIG_PATH

# Installations laid out from the installed files, started.
lay_out "$app" "$tmp/v1" "$cmake_build/libqir.so"
lay_out "$app" "$tmp/v2" "$pc_build/libqir.so"
lay_out "$app" "$tmp/example" "$prefix/$archlib/tarvelin-examples/libqir.so"
expect_engine "$tmp/v1" 1.0 "$version"
expect_engine "$tmp/v2" 2.0 "$version"
expect_engine "$tmp/example" 1.0 "$version"
echo "tarvelin from the installed files runs engines built with find_package and pkg-config"

# Update 1.0 -> 2.0 with the installed tools and updater.
updated=$(update_pair "$prefix/bin" "$tmp/v1" "$tmp/v2")
expect_engine "$updated" 2.0 "$version"
echo "make-update and the updater from the installed tree update 1.0 to 2.0"

# A program on the installed allocator.
expected=$(seq 1 20000 | sort -r | md5sum)
actual=$(seq 1 20000 | LD_PRELOAD=$prefix/$archlib/tarvelin/libvlmalloc.so sort -r | md5sum)
[ "$expected" = "$actual" ] || fail "sort on the installed libvlmalloc.so differs"
echo "1 passed, 0 failed"
