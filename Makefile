# The two commands a new machine needs: `make run` and `make test`. Everything else is here
# for developers.
.PHONY: deps build run test test-asan test-tsan fuzz bench attack package format format-check clean

FUZZ_SECONDS ?= 30
RUN_DIR := build/default/run

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# Starts the daemon in the foreground on 127.0.0.1:8000 with a development token, a jobs
# directory inside the build tree and the bundled example runner.
run: build
	@bash scripts/run-dev

test: build
	@ctest --preset default

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

# The unit tests drive the concurrent modules directly; the end-to-end and load tests would
# only add reports from inside the uninstrumented grpc libraries.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan -L unit

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: build
	@bash bench/run

# Attacks by callers without the token on the daemon in a 256 MiB memory cgroup (needs root).
attack: build
	@bash tests/load/attack/run

# The Debian package, into build/default/.
package: build
	@cmake --build --preset default --target package

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	@rm -rf build
