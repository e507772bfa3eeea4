# The two commands: `make run` and `make test`. Both install what is missing first (scripts/setup).
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test setup build build-asan unit integration sanitize format-check format lint bench soak fuzz clean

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

setup:
	@scripts/setup

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CI),-DZRS_WERROR=ON) $(CMAKE_FLAGS) >/dev/null
	ninja -C $(BUILD) -j$(JOBS)

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZRS_SANITIZE=ON $(if $(CI),-DZRS_WERROR=ON) >/dev/null
	ninja -C $(ASAN_BUILD) -j$(JOBS)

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

# The load soak against the real binary on loopback (SOAK_SECS, default 600; not part of `make test`). Its
# thousands of sockets need more descriptors than the default soft limit, for the relay and for the clients.
soak: setup build
	ulimit -Hn 65536 2>/dev/null; ulimit -n 65536 2>/dev/null || ulimit -n $$(ulimit -Hn); \
	RELAY_BIN=$(CURDIR)/$(BUILD)/zembrask-relay-server node bench/soak.mjs

# Longer fuzzing runs than the test run does (seconds per target).
fuzz: setup
	scripts/run-fuzz 300

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
