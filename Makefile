# The two commands a new machine needs: `make run` and `make test`. Everything else is here
# for developers. Each builds only the targets it uses.
.PHONY: deps configure build run test test-asan test-tsan fuzz bench attack package format format-check clean

FUZZ_SECONDS ?= 30

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

# Everything the default preset builds: daemon, client, tests and benchmarks.
build: configure
	@cmake --build --preset default

# Starts the daemon in the foreground on 127.0.0.1:8000 with a development token, a jobs
# directory inside the build tree and the bundled example runner (a script, nothing to build).
run: configure
	@cmake --build --preset default --target nimbrel-paas-runner-helper nimbrel-paas-ctl
	@bash scripts/run-dev

test: configure
	@cmake --build --preset default --target nprh_test_programs
	@ctest --preset default

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan --target nprh_test_programs
	@ctest --preset asan

# The unit tests drive the concurrent modules directly; the end-to-end and load tests would
# only add reports from inside the uninstrumented grpc libraries.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target unit_tests
	@ctest --preset tsan -L unit

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: build
	@bash bench/run

# Attacks by callers without the token on the daemon in a 256 MiB memory cgroup (needs root).
attack: configure
	@cmake --build --preset default --target attack_run
	@bash tests/load/attack/run

# The Debian packages, built with the distribution's hardening flags in build/package/ and
# checked there (scripts/build-package).
package: deps
	@bash scripts/build-package

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	@rm -rf build
