# jade otter: `make run` builds and starts the program, `make test` builds and runs
# every test. Both first install the Debian packages that are missing.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(SANITIZE),1)
  BUILD := build-sanitize
  CMAKE_FLAGS += -DJO_SANITIZE=ON
endif

# What building and testing need; the benchmarks also compare against ffmpeg and lame.
PACKAGES = cmake make g++ pkg-config qt6-base-dev libgl-dev libcli11-dev \
	libmpg123-dev libvorbis-dev libogg-dev libsndfile1-dev libgtest-dev \
	fonts-dejavu-core xvfb xauth xdotool xclip sox twolame
BENCH_PACKAGES = $(PACKAGES) ffmpeg lame vorbis-tools libsox-fmt-mp3 time
# The fuzzers need clang with its libFuzzer runtime; sox writes their MP3 seeds.
FUZZ_PACKAGES = $(PACKAGES) clang libclang-rt-14-dev libsox-fmt-mp3
FUZZ_SECONDS ?= 300

.PHONY: all deps bench-deps fuzz-deps build run test bench fuzz clean

all: build

deps:
	@./tools/install-packages $(PACKAGES)

bench-deps:
	@./tools/install-packages $(BENCH_PACKAGES)

fuzz-deps:
	@./tools/install-packages $(FUZZ_PACKAGES)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: set DISPLAY (or run under xvfb-run) to see the dialog." >&2; exit 1; fi
	./$(BUILD)/jadeotter

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: bench-deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DJO_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	./bench/compare.sh build-bench

# Every fuzzer for FUZZ_SECONDS each, side by side; fails on any finding.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DJO_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh build-fuzz

clean:
	rm -rf build build-sanitize build-bench build-fuzz
