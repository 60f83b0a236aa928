# Entry points: make demo, make test, make bench. Each installs what it needs first.
.PHONY: all build demo test bench format clean

all: build

build:
	@bash scripts/build.sh

demo:
	@bash scripts/demo.sh

test:
	@bash scripts/test.sh

bench:
	@bash scripts/bench.sh

format:
	@find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
