# The front door: `make demo` and `make test` need nothing installed by hand
# on a fresh Debian 12 machine; `deps` installs what is missing.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build, the tests and the tools need.
DEBS := build-essential cmake pkg-config git libflac-dev nlohmann-json3-dev \
	libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev time \
	python3-numpy python3-scipy python3-torch python3-pytest python3-matplotlib \
	python3-soundfile sox flac

CMAKE_FLAGS := -DVORN_WERROR=ON

.PHONY: deps build build-asan build-tsan test test-unit test-python test-asan test-tsan bench clean

deps:
	@missing=""; \
	for p in $(DEBS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

test: test-unit test-python test-asan test-tsan

test-unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-python: build
	VORN_BUILD=$(CURDIR)/build $(PYTHON) -m pytest -q -p no:cacheprovider tests train/tests

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The driver's concurrency (queues, reader, workers, collector) under ThreadSanitizer.
build-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target vorn_base_test vorn_cli_test

test-tsan: build-tsan
	ctest --test-dir build-tsan -R '^(Run|BoundedQueue|WorkShare)\.' --output-on-failure -j $(JOBS)

# Benchmark corpus (10 hours of audio, generated once, not committed), the
# end-to-end figures, the micro-benchmarks and the PyTorch comparison.
BENCH_DIR ?= scratch/bench
bench: build
	$(PYTHON) bench/make_corpus.py $(BENCH_DIR)
	$(PYTHON) bench/run_bench.py $(BENCH_DIR) build
	for b in build/bench/bench_*; do $$b --benchmark_min_time=0.5; done
	$(PYTHON) bench/model_vs_torch.py build

clean:
	rm -rf build build-asan build-tsan
