# `make run`: install what is missing, build, start the launcher (under Xvfb without a display).
# `make test`: install what is missing, build, run every suite (the back-end unit suites
# also under ASan+UBSan, the front end's units, build and browser tests).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FRONTEND   := frontend

.PHONY: all deps frontend-deps frontend build build-asan run test test-backend test-frontend test-asan clean

all: build

deps:
	@scripts/install-deps.sh

# npm ci only when the lock file changed since the last install.
frontend-deps: deps
	@if [ ! -f $(FRONTEND)/node_modules/.package-lock.json ] || \
	    [ $(FRONTEND)/package-lock.json -nt $(FRONTEND)/node_modules/.package-lock.json ]; then \
	  cd $(FRONTEND) && npm ci --no-audit --no-fund; \
	fi

# The back end embeds frontend/dist, so the page is built first.
frontend: frontend-deps
	cd $(FRONTEND) && npm run build

build: frontend
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: frontend
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKIN_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)/bin/velkin

test-backend: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-frontend: build
	cd $(FRONTEND) && npm run lint && npm test && npm run test:build && npm run test:browser
	cd $(FRONTEND) && VELKIN_TEST_HOST=$(abspath $(BUILD))/bin/velkin-test-host npm run test:host

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit

test: test-backend test-frontend test-asan

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FRONTEND)/dist
