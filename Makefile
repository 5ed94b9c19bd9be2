# Front door: `make run` builds and starts the newest program, `make test`
# builds everything with the sanitizers and runs the whole suite.

# Debian packages every build and test needs.
PACKAGES := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev \
            libbenchmark-dev zlib1g-dev libssl-dev xvfb xauth \
            python3-cryptography libgtk2.0-dev fdisk libpam0g-dev \
            libsigc++-2.0-dev python3 tinyproxy

JOBS    ?= $(shell nproc)
TESTDIR ?= build/test
RUNDIR  ?= build/run

.PHONY: run test deps build-test build-run clean

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing Debian packages. Install them with:"; \
	    echo "  sudo apt-get install$$missing"; \
	    exit 1; \
	  fi; \
	fi

build-test: deps
	cmake -S . -B $(TESTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQORVEX_SANITIZE=ON -DQORVEX_WERROR=ON
	cmake --build $(TESTDIR) -j $(JOBS)

test: build-test
	cd $(TESTDIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

build-run: deps
	cmake -S . -B $(RUNDIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(RUNDIR) -j $(JOBS)

run: build-run
	@if [ -x $(RUNDIR)/apps/zuziRerer/qorvex ]; then \
	  exec $(RUNDIR)/apps/zuziRerer/qorvex $(ARGS); \
	elif [ -x $(RUNDIR)/apps/diskUtil/qorvex-tessel ]; then \
	  exec $(RUNDIR)/apps/diskUtil/qorvex-tessel $(ARGS); \
	else \
	  echo "Built the libraries in $(RUNDIR); no program is built yet."; \
	fi

clean:
	rm -rf build
