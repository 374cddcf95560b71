# make test  : install what is missing, build with ASan+UBSan, run the whole suite;
#              then build the threaded suites with ThreadSanitizer and run them
# make test-tsan : the ThreadSanitizer stage of make test alone
# make build : optimised build without sanitizers
# make bench : optimised build with the benchmarks, then one run of every benchmark
# make run   : optimised build of what the sample runs, then the sample cluster
#              (dakkd-sim, kivsc, kivsvc watch)
NPROC := $(shell nproc)

.PHONY: test test-tsan build bench run deps clean

deps:
	./scripts/install-deps

test: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BENCH=OFF
	cmake --build build/asan -j$(NPROC)
	cd build/asan && ctest --output-on-failure -j$(NPROC)
	$(MAKE) --no-print-directory test-tsan

# ThreadSanitizer and AddressSanitizer cannot share a build: the TSan tree holds
# only the client, controller, stand-in and end-to-end suites with the programs
# they run. A report of any process a case runs fails that case (tests/tsan-run.sh).
test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON -DKIV_BENCH=OFF
	cmake --build build/tsan -j$(NPROC) --target kiv_tsan_suites
	cd build/tsan && ctest --output-on-failure -j$(NPROC)

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=OFF
	cmake --build build/release -j$(NPROC)

# Only the benchmark program and what it links are built here, not the tests.
bench: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON
	cmake --build build/release -j$(NPROC) --target kiv_bench
	./build/release/bench/kiv_bench

# The stand-in master starts kivsc with the samples of examples/ in a fresh
# build/run/; Ctrl-C stops everything. Only what the sample runs is built here
# (kiv_sample), not the tests: make build builds the rest.
run: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=OFF
	cmake --build build/release -j$(NPROC) --target kiv_sample
	./scripts/run-sample run build/release

clean:
	rm -rf build
