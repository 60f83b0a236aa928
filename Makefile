# Entry points: make demo, make test, make bench. Each installs what it needs first.
.PHONY: all build demo demo-direct demo-squid test fuzz bench package package-test format clean

all: build

build:
	@bash scripts/build.sh

# The whole job against the gateway simulator: directly, then through squid with Basic.
demo:
	@bash scripts/demo.sh all

demo-direct:
	@bash scripts/demo.sh direct

demo-squid:
	@bash scripts/demo.sh squid

test:
	@bash scripts/test.sh

# The long mutation run over every parser of outside input (100,000 cases per target).
fuzz:
	@bash scripts/fuzz.sh

bench:
	@bash scripts/bench.sh

# The signed MSI, the two signed CABs and the signed DLLs, in build/package/.
package:
	@bash scripts/package.sh

# Installs, uses, upgrades and removes the package under Wine in a fresh prefix.
package-test:
	@bash scripts/package-test.sh

format:
	@find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
