# The two set-up commands: `make run` and `make test`. Each installs what is
# missing, then builds; see README.md.
BUILD      ?= build
SAN_BUILD  ?= build-asan
TSAN_BUILD ?= build-tsan
REL_BUILD  ?= build-release
FUZZ_BUILD ?= build-fuzz
PKG_BUILD  ?= build-package
SOAK_SECONDS ?= 300
FUZZ_SECONDS ?= 300
JOBS       ?= $(shell nproc)
DELIVERABLES ?= monregd;optsift;digraph;rendlink
CMAKE_ARGS ?=

.PHONY: all deps deps-run build run-build run test test-main test-sanitize test-tsan fuzz-build test-fuzz bench fuzz soak install package clean

all: build

deps:
	@scripts/install-deps

# Only what building and running the daemon and monreg need.
deps-run:
	@scripts/install-deps run

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTELEO_BENCHMARKS=ON \
	  "-DTELEO_DELIVERABLES=$(DELIVERABLES)" $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The daemon and monreg alone, without tests, benchmarks or the other
# deliverables, in the same build directory as `build` (which adds the rest).
# A build directory made here has no tests, so the test packages need not be
# there; `build` turns them on again.
run-build: deps-run
	test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBUILD_TESTING=OFF -DTELEO_BENCHMARKS=OFF -DTELEO_DELIVERABLES=monregd $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target monregd monreg_cli

# Starts the daemon in the foreground; MONREGD_ADDRESS selects the endpoint.
run: run-build
	exec $(BUILD)/monregd/monregd

test: test-sanitize test-tsan test-fuzz test-main

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTELEO_SANITIZE=address,undefined \
	  "-DTELEO_DELIVERABLES=$(DELIVERABLES)" \
	  -DTELEO_BENCHMARKS=OFF $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The tests labelled "tsan" again, under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTELEO_SANITIZE=thread \
	  -DTELEO_BENCHMARKS=OFF "-DTELEO_DELIVERABLES=monregd" $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L tsan

# libFuzzer targets, built with clang.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTELEO_FUZZ=ON -DTELEO_BENCHMARKS=OFF \
	  "-DTELEO_DELIVERABLES=$(DELIVERABLES)" $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# A short bounded run of each fuzzer.
test-fuzz: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) -L fuzz

# The same fuzzers for FUZZ_SECONDS each.
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -L fuzz

# The daemon's benchmark in full, in a release build, against its own daemons
# (`make test` runs its short mode in the plain build, through CTest).
bench: deps
	cmake -S . -B $(REL_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  "-DTELEO_DELIVERABLES=monregd" $(CMAKE_ARGS)
	cmake --build $(REL_BUILD) -j $(JOBS)
	$(REL_BUILD)/monregd/bench/monregd_bench
	$(REL_BUILD)/monregd/bench/monregd_tls_bench
	$(REL_BUILD)/monregd/bench/monregd_loophop_bench
	# The fleet's catalogue on three hosts in network namespaces (root only;
	# it says so and skips elsewhere), from the test lab of the plain build.
	$(MAKE) build
	$(BUILD)/monregd/tests/monregd_fleet_bench || [ $$? -eq 77 ]

# A long soak of the daemon under churning clients (SOAK_SECONDS).
soak: build
	$(BUILD)/monregd/soak/monregd_soak --seconds $(SOAK_SECONDS)

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# Debian packages of every deliverable, in $(PKG_BUILD)/packages: a build for
# /usr with Debian's own compiler and linker flags (dpkg-buildflags), then cpack.
package: deps
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DBUILD_TESTING=OFF -DTELEO_BENCHMARKS=OFF "-DTELEO_DELIVERABLES=$(DELIVERABLES)" \
	  "-DCMAKE_CXX_FLAGS=$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_ARGS)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack
	@ls $(PKG_BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(REL_BUILD) $(FUZZ_BUILD) $(PKG_BUILD)
