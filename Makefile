# The front door. Every target installs what it needs first (scripts/install-deps).
.PHONY: all deb build demo test bench fuzz install format clean

BUILD ?= build/release

all: build

deb:
	scripts/deb

build:
	scripts/install-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	ninja -C $(BUILD)

demo:
	scripts/demo

test:
	scripts/test

bench: build
	scripts/bench

# Each fuzz target for SECONDS seconds (default 30): make fuzz SECONDS=300
fuzz:
	scripts/fuzz $(SECONDS)

install: build
	scripts/install

format:
	clang-format -i $$(scripts/sources)

clean:
	rm -rf build
