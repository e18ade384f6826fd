# The whole set-up for a newcomer: `make demo` and `make test`.
# Everything is built into libraries inside the checkout; nothing global is
# installed besides the system packages below.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
SMALL_LIB := $(CURDIR)/.lib-smallchunk
# System packages: MPI, and what the tests use.
DEB_PACKAGES := r-base-dev r-cran-testthat libopenmpi-dev openmpi-bin procps util-linux
# The transfer piece of the test build: small enough to cross piece boundaries
# with payloads of a few kilobytes.
SMALL_CHUNK := 4096

export OMPI_MCA_btl_tcp_if_include ?= lo
export OMPI_MCA_oob_tcp_if_include ?= lo

.PHONY: deps build build-small demo test bench clean

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing system packages. Run:"; echo "  sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

$(LIB) $(SMALL_LIB):
	mkdir -p $@

build: deps | $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load --library=$(LIB) . >build.log 2>&1 || { cat build.log; exit 1; }
	@grep -E '^configure:' build.log || true

build-small: deps | $(SMALL_LIB)
	VELK_CHUNK_SIZE=$(SMALL_CHUNK) $(R) CMD INSTALL --preclean --no-test-load --library=$(SMALL_LIB) . >build-small.log 2>&1 || { cat build-small.log; exit 1; }

demo: build
	$(RSCRIPT) inst/demo/demo.R

# The small-chunk build comes first: the normal build is left installed last.
test: build-small build
	VELK_TEST_LIB=$(LIB) VELK_TEST_SMALL_LIB=$(SMALL_LIB) $(RSCRIPT) tests/run.R

bench: build
	$(RSCRIPT) bench/run.R

clean:
	./cleanup
	rm -rf $(LIB) $(SMALL_LIB) build.log build-small.log
