# `make run`: install what is missing, build, start the launcher (under Xvfb without a display).
# `make test`: install what is missing, build one tree (build-asan, under ASan+UBSan) with
# every benchmark, and the optimised script host alone in the optimised tree (build), then
# run every suite on the first: the back end's unit suites with leak checks (with brief runs
# of the quick benchmarks, and the script host's cases once more against the optimised
# host), its GUI suites and the smoke test without them (GTK and WebKit keep their
# caches to the end), then the front end's units, build and browser tests, and its host
# tests against that tree's test host. `make run` and `make bench` use the optimised tree.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FRONTEND   := frontend
MCP_PEERS  := backend/tests/fixtures/mcp

.PHONY: all deps frontend-deps frontend test-peers build build-asan script-host run test test-backend test-frontend bench-deps bench clean

all: build

deps:
	@scripts/install-deps.sh

# npm ci only when the lock file changed since the last install.
frontend-deps: deps
	@if [ ! -f $(FRONTEND)/node_modules/.package-lock.json ] || \
	    [ $(FRONTEND)/package-lock.json -nt $(FRONTEND)/node_modules/.package-lock.json ]; then \
	  cd $(FRONTEND) && npm ci --no-audit --no-fund; \
	fi

# The Node peers of the network tests (an MCP server on the official SDK, bad servers).
test-peers: deps
	@if [ ! -f $(MCP_PEERS)/node_modules/.package-lock.json ] || \
	    [ $(MCP_PEERS)/package-lock.json -nt $(MCP_PEERS)/node_modules/.package-lock.json ]; then \
	  cd $(MCP_PEERS) && npm ci --no-audit --no-fund; \
	fi

# The back end embeds frontend/dist, so the page is built first.
frontend: frontend-deps
	cd $(FRONTEND) && npm run build

CONFIGURE_BUILD = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DVELKIN_TEST_LABELS=gui $(CMAKE_ARGS)

build: frontend
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The optimised script host and its JavaScript module, as `make run` ships them, without
# the rest of the optimised tree: `make test` runs the host's cases against them too.
script-host: frontend
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target velkin-script-host velkin-script-host-js

build-asan: frontend
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" \
	  -DVELKIN_SANITIZE=ON "-DVELKIN_TEST_LABELS=unit;gui" -DVELKIN_BENCH_CHECKS=ON \
	  -DVELKIN_SHIPPED_SCRIPT_HOST=$(abspath $(BUILD))/bin/velkin-script-host $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)/bin/velkin

SANITIZERS := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-backend: build-asan script-host test-peers
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 $(SANITIZERS) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 $(SANITIZERS) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L gui

test-frontend: build-asan
	cd $(FRONTEND) && npm run lint && npm test && npm run test:build && npm run test:browser
	cd $(FRONTEND) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 $(SANITIZERS) \
	  VELKIN_TEST_HOST=$(abspath $(ASAN_BUILD))/bin/velkin-test-host npm run test:host

test: test-backend test-frontend

# Benchmarks (`make test` builds them all and runs the quick ones briefly): the MCP tool-call
# round trip against the SDK's own client,
# the application catalogue (discovery of 500 fixture bundles, the cache file), a trivial
# script through the script host against python3 -c and node -e, the built-in MCP server's
# tools/list and tools/call against an SDK server, the launcher's local search and suggestion
# command against fzf --filter, the suggestion command through the test host's page bridge with
# 3 and 5,000 tools, a 16 MiB reply through the HTTP client against curl, and start-up, memory
# at rest, the hot key and the processor time, context switches and redraws at rest (shown
# with the input focused, shown unfocused, hidden, and shown with the input focused where caret
# blinking is turned off) against rofi at its prompt (which bench-deps installs, with the
# probe's X libraries).
bench-deps: deps
	@backend/bench/install-bench-deps.sh

bench: bench-deps build test-peers
	cmake --build $(BUILD) -j $(JOBS) --target velkin_benchmarks
	backend/bench/mcp_round_trip.sh $(BUILD)
	$(BUILD)/bin/app_catalogue_bench
	$(BUILD)/bin/read_json_bench
	backend/bench/launcher_server.sh $(BUILD)
	backend/bench/script_host.sh $(BUILD)
	backend/bench/startup.py $(BUILD)
	backend/bench/launcher.sh $(BUILD)
	backend/bench/bridge.sh $(BUILD)
	backend/bench/http_client.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FRONTEND)/dist
