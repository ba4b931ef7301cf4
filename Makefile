# Front door: `make test`, `make demo`, `make bench`, `make fuzz`, `make soak`.
JOBS ?= $(shell nproc)
BUILD ?= build
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
PKG_BUILD ?= build-pkg
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
SOAK_BUILD ?= build-soak

.PHONY: deps configure build test test-tsan demo bench fuzz soak package test-package format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Sanitized unit and end-to-end tests, then the concurrency tests under ThreadSanitizer.
test: build
	cd $(BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
		ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory test-tsan

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DSANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -L concurrency --timeout 600

# The demo needs the two programs only, not the tests.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tavro seatcap
	bash demo/run.sh $(BUILD)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

# Every parser of outside input under libFuzzer with ASan and UBSan, built by
# clang (the daemons themselves stay built by g++): FUZZ_SECONDS per target,
# failing on any finding.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DSANITIZE=address,undefined \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_TESTS=OFF -DTAVRO_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The chaos soak: both programs optimised, without the tests, through
# SOAK_MINUTES (30) of mixed faults; exits non-zero on any violated promise.
soak: deps
	cmake -S . -B $(SOAK_BUILD) -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
	cmake --build $(SOAK_BUILD) -j $(JOBS) --target tavro seatcap fake_push
	python3 -B bench/soak/soak.py $(SOAK_BUILD)

# Debian packages of both programs from an optimised, hardened build with
# debug symbols (kept apart in the -dbgsym packages): build-pkg/*.deb.
# MAINTAINER="Name <address>" names who answers for them.
MAINTAINER ?=
package: deps
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_TESTS=OFF -DTAVRO_HARDEN=ON \
		-DTAVRO_PACKAGE_TESTS=ON \
		$(if $(MAINTAINER),"-DPACKAGE_MAINTAINER=$(MAINTAINER)") >/dev/null
	cmake --build $(PKG_BUILD) -j $(JOBS) --target tavro seatcap package_docs
	cd $(PKG_BUILD) && cpack -G DEB

# lintian on the packages, then both units in a booted Debian 12 container
# (systemd-nspawn): the upgrade from the /opt layout with pushes running,
# readiness, reloads and the watchdog. Its root is made first, with the
# network (debootstrap); the boot check is skipped where it cannot be had.
test-package: package
	bash tests/packaging/boot_root.sh $(PKG_BUILD)
	cd $(PKG_BUILD) && ctest --output-on-failure -L package

format:
	find src seatcap tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(PKG_BUILD) $(FUZZ_BUILD) $(SOAK_BUILD)
