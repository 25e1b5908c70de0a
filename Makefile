# The two commands of the README: `make run` starts the desktop application and
# `make test` runs every test; both set up the machine first (scripts/bootstrap).
JOBS ?= $(shell nproc)
# ccache keys relative to the checkout, so another clone of the project reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
TEST_DIR := build
RUN_DIR := build-run
BENCH_DIR := build-bench
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 120

.PHONY: all bootstrap run test bench fuzz

all: test

bootstrap:
	@scripts/bootstrap

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_SANITIZE=ON

test: bootstrap $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

run: bootstrap
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(RUN_DIR) -j $(JOBS) --target tessary-desktop
	$(RUN_DIR)/tessary-desktop

bench: bootstrap
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# libFuzzer targets of the workbook reader (clang), each run for FUZZ_SECONDS from the
# committed corpus; new inputs go to $(FUZZ_DIR)/corpus, findings to $(FUZZ_DIR)/findings.
fuzz: bootstrap
	cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for f in xlsx xls xlsb ods; do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$f $(FUZZ_DIR)/findings && \
	  $(FUZZ_DIR)/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=4096 \
	    -artifact_prefix=$(FUZZ_DIR)/findings/$$f- -print_final_stats=1 \
	    $(FUZZ_DIR)/corpus/$$f tests/spreadsheet/corpus/$$f || exit 1; \
	done
