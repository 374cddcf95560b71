# make test  : install what is missing, build with ASan+UBSan, run the whole suite
# make build : optimised build without sanitizers
NPROC := $(shell nproc)

.PHONY: test build deps clean

deps:
	./scripts/install-deps

test: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
	cmake --build build/asan -j$(NPROC)
	cd build/asan && ctest --output-on-failure -j$(NPROC)

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(NPROC)

clean:
	rm -rf build
