# The two commands a user needs: `make run` and `make test`. Each installs what
# is missing first. `make bench` runs the benchmarks, `make build` only builds.
JOBS      ?= $(shell nproc)
GENERATOR := -G Ninja
RELEASE   := build/release
# One clang tree, sanitized (ASan+UBSan), holds the test programs and the
# fuzz targets: every source is compiled once for both.
TESTING   := build/check
FUZZ_SECONDS ?= 15

.PHONY: all deps build run test unit fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DTESSERA_BENCH=ON

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	$(RELEASE)/bin/tessera $(ARGS)

$(TESTING)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(TESTING) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DTESSERA_SANITIZE=ON -DTESSERA_FUZZ=ON

unit: deps $(TESTING)/build.ninja
	cmake --build $(TESTING) -j $(JOBS)
	cd $(TESTING) && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: deps $(TESTING)/build.ninja
	cmake --build $(TESTING) -j $(JOBS) --target fuzzers
	scripts/run-fuzzers.sh $(TESTING)/fuzz $(FUZZ_SECONDS) $(JOBS)

test: unit fuzz

bench: build
	scripts/run-benchmarks.sh $(RELEASE)/bench

clean:
	rm -rf build
