# The two commands a user needs: `make run` and `make test`. Each installs what
# is missing first. `make run` builds the camera alone (`make camera` builds it
# without running it); `make bench` builds and runs the benchmarks (`make soak`
# the long live-preview watch for leaks), `make build` builds the whole release
# tree (the camera and the benchmarks). The release tree holds no tests: they
# live in the sanitized tree of `make test`. The release tree is built by the
# system's compiler (g++) and stops on no warning unless WERROR=1; the test
# trees (clang's sanitized one and its ThreadSanitizer one) fail on any warning.
JOBS      ?= $(shell nproc)
GENERATOR := -G Ninja
RELEASE   := build/release
# One clang tree, sanitized (ASan+UBSan), holds the test programs and the
# fuzz targets: every source is compiled once for both.
TESTING   := build/check
FUZZ_SECONDS ?= 15
# UPGRADE=1: `make deps` brings every package of packages.txt to the version
# the package lists offer now, not only the missing ones (CI does this).
UPGRADE   ?= 0

.PHONY: all deps versions camera build run test unit fuzz bench soak tsan repeat repeat-variables fresh-root clean

all: build

deps:
	@UPGRADE=$(UPGRADE) scripts/install-deps.sh

# The versions of the libraries whose behaviour the tests depend on, printed
# before a test run builds.
versions: | deps
	@scripts/library-versions.sh

# The release tree is the one a user builds: a warning there is shown and the
# build goes on, whichever compiler the machine has. WERROR=1 makes it fail
# the build, as CI builds it (.ci/run). The setting is kept in a file that is
# rewritten only when it changes, so that a change reconfigures the tree and
# nothing else does.
WERROR    ?= 0
.PHONY: FORCE
$(RELEASE)/werror.setting: FORCE
	@mkdir -p $(RELEASE)
	@echo '$(WERROR)' | cmp -s - $@ 2>/dev/null || echo '$(WERROR)' > $@

$(RELEASE)/build.ninja: $(RELEASE)/werror.setting | deps
	cmake -S . -B $(RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DTESSERA_TESTS=OFF -DTESSERA_BENCH=ON \
	  -DTESSERA_WERROR=$(WERROR)
	@touch $@

# The camera program and the resources laid beside it, nothing else.
camera: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target tessera

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

run: camera
	$(RELEASE)/bin/tessera $(ARGS)

$(TESTING)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(TESTING) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DTESSERA_TESTS=ON -DTESSERA_SANITIZE=ON -DTESSERA_FUZZ=ON -DTESSERA_WERROR=ON

UNIT_RUN = cmake --build $(TESTING) -j $(JOBS) && cd $(TESTING) && ctest --output-on-failure -j $(JOBS) --timeout 600
FUZZ_RUN = cmake --build $(TESTING) -j $(JOBS) --target fuzzers && \
           scripts/run-fuzzers.sh $(TESTING)/fuzz $(FUZZ_SECONDS) $(JOBS)

unit: deps versions $(TESTING)/build.ninja
	$(UNIT_RUN)

fuzz: deps versions $(TESTING)/build.ninja
	$(FUZZ_RUN)

# The fuzzers run also after a unit test failed, so that one run tells of
# both; it fails if either did.
test: deps versions $(TESTING)/build.ninja
	@unit=passed; fuzz=passed; \
	( $(UNIT_RUN) ) || unit=FAILED; \
	( $(FUZZ_RUN) ) || fuzz=FAILED; \
	echo "make test: unit tests $$unit, fuzzers $$fuzz"; \
	test $$unit = passed && test $$fuzz = passed

# `make tsan`: the tests of the libraries whose state is shared between
# threads, built with ThreadSanitizer and run under CTest. Clang builds them,
# as it builds the test tree, with the same shared precompiled headers: GCC
# took twice the compile time (2,270 s against 1,110 s on one machine).
# Only these programs are built, so CTest skips the placeholders of the rest.
# The first report stops its test program with both stacks of a lock-order
# inversion. die_after_fork=0: one dispatch test forks on purpose and starts
# workers in the child. atexit_sleep_ms=0: left to itself the runtime
# sleeps a second at the end of every process that started a thread, and
# the test programs, and the children their sweeps start by the hundred, all
# do (a third of a kill sweep's time). ASLR is turned off for the run
# (setarch -R, no root needed) so the runtime's fixed memory layout fits
# kernels whose mmap randomisation is wider than it expects.
TSAN       := build/tsan
TSAN_TESTS := tessera_platform_base_tests tessera_platform_dispatch_tests tessera_platform_foundation_tests \
              tessera_platform_system_tests tessera_platform_process_tests tessera_platform_security_tests \
              tessera_platform_net_tests tessera_platform_runtime_tests tessera_support_promises_tests \
              tessera_support_utilities_tests tessera_support_sqlite_tests tessera_transport_tests \
              tessera_core_tests tessera_installations_tests tessera_remoteconfig_tests tessera_abtesting_tests \
              tessera_crash_capture_tests tessera_crash_tests tessera_measurement_messages_tests \
              tessera_measurement_engine_tests
TSAN_OPTIONS_RUN = halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 atexit_sleep_ms=0 suppressions=$(CURDIR)/tests/tsan.supp
TSAN_WRAP   = $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)
TSAN_RUN    = TSAN_OPTIONS="$(TSAN_OPTIONS_RUN)" $(TSAN_WRAP)

$(TSAN)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTESSERA_TESTS=ON -DTESSERA_TSAN=ON -DTESSERA_WERROR=ON

tsan: deps versions $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN) && $(TSAN_RUN) ctest --output-on-failure -j $(JOBS) --timeout 600 -E '_NOT_BUILT$$'

# `make repeat SUITES='<ctest regex> ...'`: each suite run many times, alone
# (ALONE_RUNS, default 20), at three times the cores beside the whole suite (LOAD_RUNS,
# default 5) and under ThreadSanitizer where it is in that tree (TSAN_RUNS,
# default 5); see scripts/repeat-tests.sh. The TSan runs use TSAN_RUN's
# options, handed to the script from here.
# SUITES is taken as written: a `$` ending a regular expression stays one.
REPEAT_VARIABLES = REPEAT_TSAN_OPTIONS='$(TSAN_OPTIONS_RUN)' REPEAT_TSAN_WRAP='$(TSAN_WRAP)' \
                   REPEAT_TSAN_TESTS='$(TSAN_TESTS)'
repeat: deps
	@test -n '$(value SUITES)' || { echo "make repeat SUITES='<ctest regex> ...'" >&2; exit 2; }
	@$(REPEAT_VARIABLES) JOBS=$(JOBS) scripts/repeat-tests.sh $(foreach s,$(value SUITES),'$(s)')

# The same variables, as shell assignments, for the script run by itself.
repeat-variables:
	@echo "export $(REPEAT_VARIABLES)"

bench: build
	scripts/run-benchmarks.sh $(RELEASE)/bench

# A live preview with every service on, SOAK_MINUTES long (default 10),
# watched for memory or threads that keep growing; not part of `make bench`.
SOAK_MINUTES ?= 10
soak: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target soak_live_preview
	SOAK_MINUTES=$(SOAK_MINUTES) $(RELEASE)/bench/soak_live_preview

# `make fresh-root [FRESH_TARGET=ci|TARGET] [CORES=13,14]`: the committed
# HEAD run through `.ci/run` (or `make TARGET`) in a fresh Debian 12 root
# that has only what packages.txt installs; see tools/fresh-root.sh. Root
# only; FRESH_ROOT names its folder (default /var/tmp/fresh-root).
FRESH_TARGET ?= ci
fresh-root: deps
	tools/fresh-root.sh $(FRESH_TARGET) $(CORES)

clean:
	rm -rf build
