# The two commands a user needs: `make run` and `make test`. Each installs what
# is missing first. `make bench` runs the benchmarks, `make build` only builds.
JOBS      ?= $(shell nproc)
GENERATOR := -G Ninja
RELEASE   := build/release
TESTING   := build/test
FUZZING   := build/fuzz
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
	cmake -S . -B $(TESTING) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTESSERA_SANITIZE=ON

$(FUZZING)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZING) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_FUZZ=ON

unit: deps $(TESTING)/build.ninja
	cmake --build $(TESTING) -j $(JOBS)
	cd $(TESTING) && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: deps $(FUZZING)/build.ninja
	cmake --build $(FUZZING) -j $(JOBS) --target fuzzers
	scripts/run-fuzzers.sh $(FUZZING)/fuzz $(FUZZ_SECONDS)

test: unit fuzz

bench: build
	scripts/run-benchmarks.sh $(RELEASE)/bench

clean:
	rm -rf build
