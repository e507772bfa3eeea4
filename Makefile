# The two commands: `make run` and `make test`. Both install what is missing first (scripts/setup).
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test setup build build-asan build-tsan tsan soak unit integration sanitize format-check format lint bench fuzz clean

run: setup build
	@scripts/dev-env
	@set -a && . ./.env && set +a && exec $(BUILD)/zembrask-relay-server

test: setup build build-asan
	scripts/check-format
	$(MAKE) --no-print-directory lint
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -L unit
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) -L unit
	scripts/run-fuzz 10
	cd $(BUILD) && ctest --output-on-failure -j2 -L integration
	cd $(ASAN_BUILD) && ctest --output-on-failure -j2 -L integration

setup:
	@scripts/setup

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CI),-DZRS_WERROR=ON) $(CMAKE_FLAGS) >/dev/null
	ninja -C $(BUILD) -j$(JOBS)

# The unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Against the
# sanitized relay, a last check fails the integration run when any relay reported an error.
build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZRS_SANITIZE=ON $(if $(CI),-DZRS_WERROR=ON) >/dev/null
	ninja -C $(ASAN_BUILD) -j$(JOBS)

# Unit tests under ThreadSanitizer (not part of `make test`). Suppressions, each with its reason, are in
# tests/unit/tsan.supp; the test environment sets TSAN_OPTIONS, so ctest in build-tsan reads them too.
build-tsan:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZRS_TSAN=ON $(if $(CI),-DZRS_WERROR=ON) >/dev/null
	ninja -C $(TSAN_BUILD) -j$(JOBS)

tsan: setup build-tsan
	cd $(TSAN_BUILD) && ctest --output-on-failure -j$(JOBS) -L unit

# The long runs, not part of `make test`: the load soak against the real binary on loopback (SOAK_SECS,
# default 600; its thousands of sockets need more descriptors than the default soft limit, for the relay and
# for the clients), then the crash-safety test at full length: 1,000 writes with SIGKILLs among them (the
# integration run sends 150).
soak: setup build
	ulimit -Hn 65536 2>/dev/null; ulimit -n 65536 2>/dev/null || ulimit -n $$(ulimit -Hn); \
	RELAY_BIN=$(CURDIR)/$(BUILD)/zembrask-relay-server node bench/soak.mjs
	cd tests/integration && RELAY_BIN=$(CURDIR)/$(BUILD)/zembrask-relay-server ZRS_CRASH_OPERATIONS=1000 \
	  node --test --test-reporter=spec crash.slow.test.mjs

unit: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -L unit

integration: build
	cd $(BUILD) && ctest --output-on-failure -j4 -L integration -LE slow

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	scripts/check-format

# clang-tidy on src/ (not the tests), one file per process, with the checks of .clang-tidy as errors. The
# compiled Asio and Beast sources are not ours to lint. clang does not know GCC's -Wno-mismatched-new-delete.
lint: build
	@set -o pipefail; start=$$(date +%s); \
	git ls-files 'src/*.cpp' | grep -v '^src/rt/asio_impl\.cpp$$' | \
	  xargs -P$(JOBS) -n1 clang-tidy -p $(BUILD) --quiet --extra-arg=-Wno-unknown-warning-option 2>&1 | \
	  { grep -v ' warnings\? generated\.$$' || true; } && \
	echo "lint: clean in $$(( $$(date +%s) - start )) s"

bench: build
	ninja -C $(BUILD) benches

# The long fuzzing run: every target to 10 million executions or 30 minutes, FUZZ_JOBS (default half the
# processors) at a time, with a table of executions and coverage (see scripts/fuzz-campaign).
fuzz: setup
	scripts/fuzz-campaign

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
