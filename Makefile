# Front door of the Korvane build: `make test` and `make demo` set up what is missing, build and run.
BUILD      ?= build
KV_SANITIZE ?= OFF
JOBS       ?= $(shell nproc)
# Tests run two to a CPU: most of a test's time is waiting on processes, sockets and clocks, and
# every test passes at half a CPU (pinned to one beside a busy loop); one to a CPU left the CPUs
# half idle through the suite.
TEST_JOBS  ?= $(shell echo $$((2 * $(JOBS))))
CTEST_ARGS ?=
# Database of the demo: sqlite (a file in the demo's Kvapp) or postgres (a private cluster).
DB         ?= sqlite
# Where `make install` puts the installation (KVHOME); DESTDIR stages it below another root.
PREFIX     ?= /opt/korvane

# New build trees use Ninja: it schedules the whole tree's compiles as one graph (a target's
# sources need not wait for the libraries it links to), where Make's recursive graph leaves
# cores idle. A tree configured before keeps its generator.
export CMAKE_GENERATOR ?= Ninja

# Debian packages the build, the tests and the demo need; installed only when missing.
# ninja-build is only for speed (CMAKE_GENERATOR above).
PKGS = cmake make ninja-build g++ pkg-config libgtest-dev libgmock-dev libsqlite3-dev sqlite3 \
       libpq-dev postgresql procps libmodbus-dev python3-pymodbus python3-serial-asyncio mbpoll python3 bison \
       unixodbc-dev unixodbc libsqliteodbc odbc-postgresql libncurses-dev tmux poppler-utils

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build test test-asan demo demo-boot config-demo install clean

all: build

deps:
	@missing=""; for p in $(PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DKV_SANITIZE=$(KV_SANITIZE) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test BUILD=build-asan KV_SANITIZE=ON

# Each demo builds only the programs it runs (examples/CMakeLists.txt lists them); `make test`
# builds the rest.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target demo-programs
	@if [ -x examples/run-demo.sh ]; then examples/run-demo.sh $(BUILD) $(DB); \
	else echo "The demo Kvapp is not built yet: 'make demo' arrives with the end-to-end demo."; fi

# The demo plant started as at boot: Bootkeeper as a service runs kvhome/bin/kvrun.bat.
demo-boot: configure
	cmake --build $(BUILD) -j $(JOBS) --target demo-boot-programs
	examples/run-boot.sh $(BUILD)

# A new Kvapp configured as a user would: Symbind under tmux, then Tagupgrade.
config-demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target config-demo-programs
	examples/run-config.sh $(BUILD)

# The programs, kvhome and the systemd unit under PREFIX (README.md, "An installed plant").
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-asan
