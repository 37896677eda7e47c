# jade otter: `make run` builds and starts the program, `make test` builds and runs
# every test. Both first install the Debian packages that are missing.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(SANITIZE),1)
  BUILD := build-sanitize
  CMAKE_FLAGS += -DJO_SANITIZE=ON
endif

# What building needs; manual pages and icons are made at build time.
BUILD_PACKAGES = cmake make g++ pkg-config qt6-base-dev libgl-dev libcli11-dev \
	libmpg123-dev libvorbis-dev libogg-dev libopusfile-dev libflac-dev libsndfile1-dev libavformat-dev libavcodec-dev libavutil-dev libsoxr-dev scdoc librsvg2-bin
# What the tests need besides: GoogleTest, the dialog tests' font, the X server and input
# tools of the end-to-end test, sox, lame and twolame for MPEG fixtures, opusenc for Opus
# ones, flac for FLAC
# fixtures and the decode they are checked against, ffmpeg for the formats refused by
# name, python3 to read the manifests back (numpy and soundfile: the output options' files),
# and the validators the install tests run.
TEST_PACKAGES = $(BUILD_PACKAGES) libgtest-dev fonts-dejavu-core xvfb xauth xdotool xclip sox twolame lame flac opus-tools \
	ffmpeg python3 python3-numpy python3-soundfile desktop-file-utils appstream man-db bash-completion
# The benchmarks also compare against ffmpeg; they build without the tests.
BENCH_PACKAGES = $(BUILD_PACKAGES) ffmpeg lame vorbis-tools opus-tools sox libsox-fmt-mp3 time
# The fuzzers need clang with its libFuzzer runtime; sox writes their MP3 seeds, flac
# their FLAC ones, opusenc their Opus ones, ffmpeg those of formats refused by name.
FUZZ_PACKAGES = $(BUILD_PACKAGES) clang libclang-rt-14-dev sox libsox-fmt-mp3 flac opus-tools ffmpeg
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 1
# The .deb: CPack's dependency lookup needs dpkg-shlibdeps and file; the check, lintian,
# and mmdebstrap for a clean system to install it on.
PACKAGE_PACKAGES = $(BUILD_PACKAGES) dpkg-dev file lintian mmdebstrap

.PHONY: all deps test-deps bench-deps fuzz-deps package-deps build run test-build test bench-build bench bench-cli fuzz package \
	package-check clean

all: build

deps:
	@./tools/install-packages $(BUILD_PACKAGES)

test-deps:
	@./tools/install-packages $(TEST_PACKAGES)

bench-deps:
	@./tools/install-packages $(BENCH_PACKAGES)

fuzz-deps:
	@./tools/install-packages $(FUZZ_PACKAGES)

package-deps:
	@./tools/install-packages $(PACKAGE_PACKAGES)

# The programs alone; `make test` configures the same tree with the tests.
build: deps
	cmake -S . -B $(BUILD) -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: set DISPLAY (or run under xvfb-run) to see the dialog." >&2; exit 1; fi
	./$(BUILD)/jadeotter

test-build: test-deps
	cmake -S . -B $(BUILD) -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: test-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench-build: bench-deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DJO_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)

# The whole table, then the command-line slicer's rows; bench-cli: those rows alone.
bench: bench-build
	./bench/compare.sh build-bench

bench-cli: bench-build
	./bench/compare.sh build-bench cli

# Every fuzzer for FUZZ_SECONDS each, FUZZ_JOBS processes of each, side by side; fails
# on any finding.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DJO_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./fuzz/run.sh build-fuzz

# build-package/package/jadeotter_<version>_amd64.deb: a build of its own without the tests,
# with Debian's hardening flags, as a Debian build would make it.
package: package-deps
	eval "$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)" && \
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
	  -DCMAKE_C_FLAGS="$$CPPFLAGS $$CFLAGS" -DCMAKE_CXX_FLAGS="$$CPPFLAGS $$CXXFLAGS" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$LDFLAGS"
	cmake --build build-package -j $(JOBS)
	cmake --build build-package --target package

# Installs the .deb on this machine, runs both programs (on audio made by the test
# build's tool), removes it again; then the same on a fresh minimal Debian in a chroot,
# where apt brings only the runtime dependencies. Needs root.
package-check: package test-build
	./packaging/package_check.sh build-package $(BUILD)
	./packaging/clean_system_check.sh build-package/package/jadeotter_*.deb $(BUILD)/tests/audio_tool

clean:
	rm -rf build build-sanitize build-bench build-fuzz build-package
