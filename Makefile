# The front door: `make demo` and `make test` need nothing installed by hand
# on a fresh Debian 12 machine; `deps` installs what is missing.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages, by what needs them: vorn and vorn-table alone
# (`make vorn`, `make install`), the demo on top of that, and everything the
# build with tests, the tests and the tools need (`make deps`, `make test`);
# slurm-wlm and munge for the one-node cluster that tests/test_slurm.py starts.
DEBS_VORN := build-essential cmake pkg-config libflac-dev nlohmann-json3-dev
DEBS_DEMO := $(DEBS_VORN) python3-numpy python3-scipy python3-matplotlib python3-soundfile
DEBS := $(DEBS_DEMO) git libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev \
	time python3-torch python3-pytest sox flac parallel man-db slurm-wlm munge

CMAKE_FLAGS := -DVORN_WERROR=ON

.PHONY: deps deps-vorn deps-demo vorn install uninstall build build-asan build-tsan build-fuzz \
	test test-unit test-python test-asan test-tsan bench fuzz load demo eval clean

# Installs whichever of the packages given are missing.
define install-missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi
endef

deps:
	$(call install-missing,$(DEBS))

deps-vorn:
	$(call install-missing,$(DEBS_VORN))

deps-demo:
	$(call install-missing,$(DEBS_DEMO))

# vorn and vorn-table alone, in build/, without the tests, benchmarks and
# their packages. `make build` (or `make test`) later turns the tests back on
# in the same folder.
VORN_ONLY := -DVORN_TESTS=OFF -DVORN_BENCH=OFF
vorn: deps-vorn
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(VORN_ONLY) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target vorn vorn-table

# Both programs and both manual pages, stripped, under PREFIX (DESTDIR is
# honoured); build/install_manifest.txt lists what was installed, and
# `make uninstall` removes exactly those files.
PREFIX ?= /usr/local
install: vorn
	cmake --install build --prefix $(PREFIX)

MANIFEST ?= build/install_manifest.txt
uninstall:
	@test -f $(MANIFEST) || { echo "$(MANIFEST) is missing: nothing was installed from this build" >&2; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  if [ -e "$$f" ] || [ -L "$$f" ]; then rm -f -- "$$f" && echo "removed $$f"; fi; \
	done < $(MANIFEST)

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=ON -DVORN_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=address,undefined \
	  -DVORN_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

test: test-unit test-python test-asan test-tsan

test-unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-python: build
	VORN_BUILD=$(CURDIR)/build $(PYTHON) -m pytest -q -p no:cacheprovider tests train/tests

# The end-to-end tests run the ASan+UBSan build of vorn and its test twins.
E2E_TESTS := tests/test_cli.py $(sort $(wildcard tests/test_e2e_*.py))
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1

test-asan: build-asan
	$(ASAN_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	$(ASAN_ENV) VORN_BUILD=$(CURDIR)/build-asan $(PYTHON) -m pytest -q -p no:cacheprovider $(E2E_TESTS)

# The driver's concurrency (queues, reader, workers, collector) under
# ThreadSanitizer, in its unit tests and in whole runs of vorn-testmodel over
# a few dozen files with one worker and with all.
build-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread -DVORN_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target vorn_base_test vorn_cli_test vorn-testmodel

test-tsan: build-tsan
	ctest --test-dir build-tsan -R '^(Run|RunLog|BoundedQueue|WorkShare)\.' --output-on-failure -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 VORN_BUILD=$(CURDIR)/build-tsan \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/test_e2e_rerun.py -k worker

# 2,000 short recordings (5 % corrupt) and three long ones through
# vorn-testmodel under /usr/bin/time -v: every file accounted for, and the
# peak resident size.
load: build
	$(PYTHON) -m tests.load.run_load --build build

# libFuzzer targets, built with clang 16 in build-fuzz and run one after the
# other for FUZZ_SECONDS each on the seed corpus in fuzz/corpus/<target>;
# what a run adds to the corpus stays in build-fuzz/corpus/<target>.
# libstdc++ 12's <expected> checks __cpp_concepts, which clang 16 does not
# raise far enough yet.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_decode fuzz_model fuzz_datafile fuzz_roundtrip
FUZZ_CXXFLAGS := -Wno-macro-redefined -D__cpp_concepts=202002L

build-fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" -DVORN_TESTS=OFF -DVORN_FUZZ=ON \
	  -DVORN_SANITIZE=fuzzer-no-link,address,undefined $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -max_len=8192 -print_final_stats=1 build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# Benchmark corpus (10 hours of audio, generated once, not committed), the
# end-to-end figures, the micro-benchmarks and the PyTorch comparison.
BENCH_DIR ?= scratch/bench
bench: build
	$(PYTHON) -m bench.make_corpus $(BENCH_DIR)
	$(PYTHON) -m bench.run_bench $(BENCH_DIR) build
	for b in build/bench/bench_*; do $$b --benchmark_min_time=0.5; done
	$(PYTHON) -m bench.model_vs_torch build 10 1
	$(PYTHON) -m bench.model_vs_torch build 10 $$(nproc)

# The demo: the recordings in demo/ (generated, with their ground truth;
# python3 -m train.demo render rewrites them) copied to a fresh DEMO_DIR, vorn run
# there, one annotation file and the table of every call shown, and the duet
# drawn with vorn's segments into docs/demo.png. Needs vorn alone and the
# demo's few Python packages.
DEMO_DIR ?= scratch/demo
demo: vorn deps-demo
	rm -rf $(DEMO_DIR)
	mkdir -p $(dir $(DEMO_DIR))
	cp -r demo $(DEMO_DIR)
	build/vorn $(DEMO_DIR)
	@echo
	@echo "== $(DEMO_DIR)/demo-duet.flac.data"
	@cat $(DEMO_DIR)/demo-duet.flac.data
	@echo
	@echo
	@echo "== build/vorn-table $(DEMO_DIR)"
	@build/vorn-table $(DEMO_DIR)
	$(PYTHON) -m train.demo show $(DEMO_DIR)/demo-duet.flac docs/demo.png

# The held-out evaluation through vorn itself, for both generator families
# (the independent contour family first, then the training generator's
# held-out seeds): renders each family's set and single-call sweeps (kept
# in EVAL_DIR/<family>), copies them to fresh folders, runs build/vorn
# there and scores the annotation files it wrote; rewrites
# docs/evaluation.md, its plots and the model table in README.md.
# EVAL_MODEL must be the model embedded in vorn. EVAL_FAMILY=contour or
# kiwi scores one family (and leaves the docs alone); EVAL_SCENES scenes
# per family, EVAL_SWEEP single calls per sweep band. At 480 scenes a
# family holds 600-700 calls and 170-200 found duets, which puts the
# standard error of the duet figure near 0.025 (0.05 at 120 scenes).
EVAL_DIR ?= scratch/eval
EVAL_MODEL ?= train/model/kiwi-synthetic.vornw
EVAL_FAMILY ?= both
EVAL_SCENES ?= 480
EVAL_SWEEP ?= 24
eval: build
	$(PYTHON) -m train.evaluate_vorn --vorn build/vorn --model $(EVAL_MODEL) --dir $(EVAL_DIR) \
	  --family $(EVAL_FAMILY) --scenes $(EVAL_SCENES) --sweep-calls $(EVAL_SWEEP) --workers $(JOBS) \
	  --docs docs --doc docs/evaluation.md --readme README.md --json $(EVAL_DIR)/figures.json

clean:
	rm -rf build build-asan build-tsan build-fuzz
