# Corvane Gardelin: build, test and run.
#   make test   installs what is missing, builds with ASan+UBSan and runs every test; a
#               skipped test fails it (GARDELIN_ALLOW_SKIPS=1 lets the tests that need root,
#               tmpfs or fanotify skip where those are missing)
#   make run    builds the release programs and starts the agent's main job
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps test tsan check-layers build-asan build-release run bench fuzz clean

all: build-release

deps:
	bash scripts/install-deps.sh

build-asan: deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGARDELIN_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)

test: build-asan
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the suites of the libraries whose hot paths share state between
# threads without a lock (flags, per-thread caches, queues). Not part of make test: it is a
# second full build; run it after a change to a queue, a cache or a thread's hand-off.
TSAN_SUITES ?= foundation_tests datamodel_tests collection_tests outputs_tests protection_tests
tsan: deps
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGARDELIN_TSAN=ON
	cmake --build $(BUILD)/tsan -j $(JOBS) --target $(TSAN_SUITES)
	cd $(BUILD)/tsan && GARDELIN_ALLOW_SKIPS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) -R '^($(shell echo $(TSAN_SUITES) | tr ' ' '|'))(\.|$$)'

# The layering rule alone (also part of make test).
check-layers:
	bash scripts/check-layers.sh

build-release: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGARDELIN_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS)

# A run already going on the same root is named before anything is built or changed.
run:
	bash scripts/run.sh --check-lock $(BUILD)/release
	$(MAKE) build-release
	bash scripts/run.sh $(BUILD)/release

bench: deps
	bash scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DGARDELIN_TESTS=OFF -DGARDELIN_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	bash scripts/bench.sh $(BUILD)/bench

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	bash scripts/install-deps.sh --fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGARDELIN_TESTS=OFF -DGARDELIN_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	bash scripts/fuzz.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
