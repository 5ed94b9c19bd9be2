# Front door: `make run` builds and starts the newest program, `make test`
# builds everything with the sanitizers and runs the whole suite, `make format`
# rewrites the sources in the house style (.clang-format).

# Debian packages every build and test needs (one a line, sorted).
PACKAGES := \
  cmake \
  dosfstools \
  expat \
  fdisk \
  g++ \
  genisoimage \
  iproute2 \
  libbenchmark-dev \
  libgmock-dev \
  libgtest-dev \
  libgtk2.0-dev \
  libpam0g-dev \
  libsigc++-2.0-dev \
  libssl-dev \
  libudev-dev \
  libxml2-dev \
  libxml2-utils \
  mtools \
  netcat-openbsd \
  ninja-build \
  openssl \
  pkg-config \
  python3 \
  python3-cryptography \
  qemu-utils \
  sdparm \
  sg3-utils \
  strace \
  tinyproxy \
  tzdata \
  udev \
  util-linux \
  xauth \
  xmlstarlet \
  xvfb \
  zlib1g-dev

# Debian packages only `make format` needs.
FORMAT_PACKAGES := clang-format

# The folders whose .cpp and .h files `make format` rewrites in place.
FORMAT_DIRS = $(wildcard lib apps bench fuzz)

# Debian packages only `make fuzz` needs: clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang clang-14 libclang-rt-14-dev

JOBS    ?= $(shell nproc)
TESTDIR ?= build/test
RUNDIR  ?= build/run
FUZZDIR ?= build/fuzz
# Seconds each harness runs under `make fuzz`, and how many run at once.
FUZZ_SECONDS ?= 180
FUZZ_JOBS    ?= 4

.PHONY: run test deps format-deps format fuzz-deps build-test build-run build-fuzz fuzz corpus \
        clean

# Installs the Debian packages of $(1) that are missing when run as root, and
# otherwise names them and fails.
define install-packages
	@missing=""; \
	for p in $(1); do \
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
endef

deps:
	$(call install-packages,$(PACKAGES))

format-deps:
	$(call install-packages,$(FORMAT_PACKAGES))

fuzz-deps:
	$(call install-packages,$(FUZZ_PACKAGES))

build-test: deps
	cmake -S . -B $(TESTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQORVEX_SANITIZE=ON -DQORVEX_WERROR=ON
	cmake --build $(TESTDIR) -j $(JOBS)

test: build-test
	cd $(TESTDIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# Fuzzing: every harness of fuzz/ as a libFuzzer program built by clang, run
# FUZZ_SECONDS each; new faults land in fuzz/crashes/<module>/.
build-fuzz: deps fuzz-deps
	cmake -S . -B $(FUZZDIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORVEX_FUZZ=ON
	cmake --build $(FUZZDIR) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh $(FUZZDIR)

# Writes the seed corpus again with our own writers (then review and commit it).
corpus: build-test
	$(TESTDIR)/fuzz/makeCorpus fuzz/corpus

build-run: deps
	cmake -S . -B $(RUNDIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(RUNDIR) -j $(JOBS)

run: build-run
	@if [ -x $(RUNDIR)/apps/zuziRerer/qorvex ]; then \
	  exec $(RUNDIR)/apps/zuziRerer/qorvex $(ARGS); \
	elif [ -x $(RUNDIR)/apps/kandor/kandor ] && [ -z "$(ARGS)" ]; then \
	  $(RUNDIR)/apps/kandor/kandor || true; \
	elif [ -x $(RUNDIR)/apps/kandor/kandor ]; then \
	  exec $(RUNDIR)/apps/kandor/kandor $(ARGS); \
	elif [ -x $(RUNDIR)/apps/diskUtil/qorvex-tessel ]; then \
	  exec $(RUNDIR)/apps/diskUtil/qorvex-tessel $(ARGS); \
	else \
	  echo "Built the libraries in $(RUNDIR); no program is built yet."; \
	fi

format: format-deps
	find $(FORMAT_DIRS) \( -name '*.cpp' -o -name '*.h' \) -print0 | \
	  xargs -0 -r clang-format -i --style=file

clean:
	rm -rf build
