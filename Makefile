# Corvane Gardelin: build, test and run.
#   make test   installs what is missing, builds with ASan+UBSan and runs every test
#   make run    builds the release programs and starts the agent's main job
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps test build-asan build-release run bench clean

all: build-release

deps:
	bash scripts/install-deps.sh

build-asan: deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGARDELIN_SANITIZE=ON
	cmake --build $(BUILD)/asan -j $(JOBS)

test: build-asan
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS) -LE soak

build-release: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGARDELIN_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS)

run: build-release
	bash scripts/run.sh $(BUILD)/release

clean:
	rm -rf $(BUILD)
