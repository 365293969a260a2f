# Thin wrapper over CMake so that nobody needs to know it.
#   make        build into build/
#   make test   build and run every test
#   make asan   build into build-asan/ with AddressSanitizer + UBSan and run every test
#   make run    serve the sample site in site/ on http://localhost:8080/ and https://localhost:8443/
#   make fuzz   build the fuzzers with clang and run each for FUZZ_SECONDS
#   make bench  build the benchmarks into build-bench/
#   make install   install the service: PREFIX (/usr/local), DESTDIR, SYSCONFDIR (/etc),
#                  LOCALSTATEDIR (/var), UNITDIR; built in BUILD_DIR (build/)
#   make deb    build the Debian package with dpkg-buildpackage into build-deb/
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
LOCALSTATEDIR ?= /var
UNITDIR ?= $(if $(filter /usr,$(PREFIX)),/lib/systemd/system,$(PREFIX)/lib/systemd/system)
DESTDIR ?=
BUILD_DIR ?= build

.PHONY: all build test asan run fuzz bench clean install deb

all: build

build/build.ninja:
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)

build: build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON $(CMAKE_FLAGS)

asan: build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

run: build site/ssl/server.crt
	./build/orvane -C site --headless

# The sample site's certificate: self-signed for localhost, made on first use and kept out of git.
site/ssl/server.crt:
	mkdir -p site/ssl
	(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
	  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
	  -keyout site/ssl/server.key -out site/ssl/server.crt 2>/dev/null)

build-fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_FUZZ=ON $(CMAKE_FLAGS)

fuzz: build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)
	./fuzz/run build-fuzz $(FUZZ_SECONDS)

build-bench/build.ninja:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON $(CMAKE_FLAGS)

bench: build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)

install:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DORVANE_SYSCONFDIR=$(SYSCONFDIR) -DORVANE_LOCALSTATEDIR=$(LOCALSTATEDIR) -DORVANE_UNITDIR=$(UNITDIR)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvane manual_pages
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)
	@# Installed for real as root: the server, once it is www-data, writes its logs there.
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ] && getent passwd www-data >/dev/null; then \
	  chown www-data:adm $(LOCALSTATEDIR)/log/orvane 2>/dev/null || chown www-data $(LOCALSTATEDIR)/log/orvane; fi

deb:
	packaging/make-deb build-deb

clean:
	rm -rf build build-asan build-fuzz build-bench build-deb
