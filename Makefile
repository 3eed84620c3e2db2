# The two commands a newcomer runs: `make demo` and `make test`.
# Both install missing Debian packages first (scripts/install-deps); no other
# target does (`make deps` alone does just that), so building, packaging and
# installing need neither network nor root once the packages are there.

BUILD_DIR ?= build
FUZZ_DIR ?= build-fuzz
SAN_DIR ?= build-asan
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# make install PREFIX=DIR [DESTDIR=ROOT]; without PREFIX, the configured
# CMAKE_INSTALL_PREFIX (/usr/local by default).
PREFIX ?=
DESTDIR ?=

.PHONY: all deps configure build demo test fuzz sanitize bench install package format format-check clean

all: build

deps:
	@scripts/install-deps

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds everything and runs the main job on the built-in example.
demo: deps
	@$(MAKE) --no-print-directory build
	@examples/demo.sh $(BUILD_DIR)

# The whole test suite through ctest.
test: deps
	@$(MAKE) --no-print-directory build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# libFuzzer targets (clang, ASan and UBSan), each run for a few seconds.
fuzz:
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DVLM_FUZZ=ON \
	  -DVLM_SANITIZE=address,undefined -DVLM_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) --target fuzz_all -j $(JOBS)
	@ctest --test-dir $(FUZZ_DIR) -L fuzz --output-on-failure

# Everything that does not replace malloc/abort, under ASan and UBSan.
sanitize:
	@cmake -S . -B $(SAN_DIR) -G Ninja -DVLM_SANITIZE=address,undefined \
	  -DVLM_BENCH=OFF >/dev/null
	@cmake --build $(SAN_DIR) -j $(JOBS)
	@ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS) -LE fuzz

# Benchmarks with their peers side by side (see bench/README.md).
bench: build
	@bench/run.sh $(BUILD_DIR)

# Installs the build under PREFIX (within DESTDIR when given).
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix "$(PREFIX)")

# The .debs (one per package) and the .tar.xz, in $(BUILD_DIR).
package: build
	@cmake --build $(BUILD_DIR) --target package

# Formats every C/C++ file with the repository's .clang-format (clang-format 14).
format:
	@git ls-files '*.cc' '*.h' '*.c' | xargs clang-format-14 -i

# The lint gate CI runs before the tests: formatting, shellcheck, Python syntax.
format-check:
	@scripts/check-format

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(SAN_DIR)
