# The two set-up commands: `make run` and `make test`. Both install what is
# missing first (scripts/setup.sh), then build.
PRESET ?= default
BUILD_DIR = build/$(PRESET)
SERVER = $(BUILD_DIR)/src/app/pelmar-server
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test unit-test integration-test e2e-test asan bench fuzz clean

all: build

setup:
	@scripts/setup.sh

# The browser client's libraries are copied from node_modules first, so that
# configuring sees them among the files to embed.
configure: setup
	@scripts/vendor-web.sh
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# Serves on port 7700 with config.json and data/ in this folder. Only the
# server is built here; tests and benchmarks wait for `make build`.
run: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target pelmar-server
	$(SERVER) $(ARGS)

# Everything CI runs; warnings are errors here.
test: PRESET := ci
test: build
	@PELMAR_BUILD_DIR=$(BUILD_DIR) scripts/netns.sh scripts/test.sh

asan: PRESET := asan
asan: build
	@PELMAR_BUILD_DIR=$(BUILD_DIR) scripts/netns.sh scripts/test.sh unit

bench: build
	@PELMAR_BUILD_DIR=$(BUILD_DIR) scripts/netns.sh scripts/bench.sh

fuzz: PRESET := fuzz
fuzz: build

clean:
	rm -rf build
