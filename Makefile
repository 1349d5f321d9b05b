# The two set-up commands: `make run` and `make test`. Each installs what is
# missing, then builds; see README.md.
BUILD      ?= build
SAN_BUILD  ?= build-asan
JOBS       ?= $(shell nproc)
DELIVERABLES ?= monregd;optsift;digraph;rendlink
CMAKE_ARGS ?=

.PHONY: all deps build run test test-main test-sanitize install clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTELEO_DELIVERABLES=$(DELIVERABLES)" $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Starts the daemon in the foreground; MONREGD_ADDRESS selects the endpoint.
run: build
	exec $(BUILD)/monregd/monregd

test: test-main test-sanitize

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTELEO_SANITIZE=address,undefined \
	  "-DTELEO_DELIVERABLES=$(DELIVERABLES)" \
	  -DTELEO_BENCHMARKS=OFF $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
