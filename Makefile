# The whole set-up for a newcomer: `make demo` and `make test`.
# Everything is built into libraries inside the checkout; nothing global is
# installed besides the system packages below.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
SMALL_LIB := $(CURDIR)/.lib-smallchunk
MPICH_LIB := $(CURDIR)/.lib-mpich
# System packages: MPI, and what the tests use.  UCX's headers let the session
# prove that UCX starts before it chooses that messaging layer.
DEB_PACKAGES := r-base-dev r-cran-testthat libopenmpi-dev openmpi-bin libucx-dev procps util-linux \
  r-cran-foreach r-cran-iterators r-cran-doparallel r-cran-dorng r-cran-rngtools r-cran-cli \
  r-cran-knitr r-cran-rmarkdown pandoc r-cran-furrr r-cran-globals r-cran-parallelly
# MPICH too, for the tests of the MPICH build; network namespaces (iproute2)
# for the simulated hosts; a one-machine Slurm for the batch tests.
TEST_DEB_PACKAGES := libmpich-dev mpich g++-mingw-w64-x86-64-posix wine64 iproute2 slurm-wlm munge
# What R CMD check --as-cran needs besides: the PDF manual, the HTML manual's
# validator, the compacting of PDFs and the shell-script portability check.
CHECK_DEB_PACKAGES := texlive-latex-base texlive-latex-recommended texlive-fonts-recommended \
  tidy qpdf devscripts
# What Debian lacks or ships too old comes from CRAN into this library inside
# the checkout (Suggests of the package and what the tests drive).  One entry
# per package, 'name' or 'name>=version'; add yours to the list.
DEPS_LIB := $(CURDIR)/.lib-deps
CRAN_PACKAGES := \
  globals>=0.17.0 \
  listenv>=0.9.1 \
  parallelly>=1.40.0 \
  future>=1.40.0 \
  future.apply>=1.20.0 \
  doFuture>=1.1.0 \
  future.tests>=0.8.0 \
  progressr>=0.14.0
# The transfer piece of the test build: small enough to cross piece boundaries
# with payloads of a few kilobytes.
SMALL_CHUNK := 4096

export OMPI_MCA_btl_tcp_if_include ?= lo
export OMPI_MCA_oob_tcp_if_include ?= lo

deps-cran: deps
	$(RSCRIPT) tools/cran-deps.R $(DEPS_LIB) $(foreach p,$(CRAN_PACKAGES),'$(p)')

.PHONY: deps deps-cran build build-small build-mpich windows demo test check bench clean sanitize sanitize-ci valgrind

deps:
	@missing=""; for p in $(DEB_PACKAGES) $(EXTRA_DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing system packages. Run:"; echo "  sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

$(LIB) $(SMALL_LIB) $(MPICH_LIB):
	mkdir -p $@

build: deps | $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load --library=$(LIB) . >build.log 2>&1 || { cat build.log; exit 1; }
	@grep -E '^configure:' build.log || true

build-small: deps | $(SMALL_LIB)
	VELK_CHUNK_SIZE=$(SMALL_CHUNK) $(R) CMD INSTALL --preclean --no-test-load --library=$(SMALL_LIB) . >build-small.log 2>&1 || { cat build-small.log; exit 1; }

build-mpich: | $(MPICH_LIB)
	$(MAKE) deps EXTRA_DEB_PACKAGES="$(TEST_DEB_PACKAGES)"
	$(R) CMD INSTALL --preclean --no-test-load --configure-args=--with-mpi=mpich --library=$(MPICH_LIB) . >build-mpich.log 2>&1 || { cat build-mpich.log; exit 1; }
	@grep -E '^configure: MPI from' build-mpich.log || true

# The Windows build, cross-compiled with mingw-w64 (tools/wincross/build.sh):
# configure.win and src/Makevars.win as R's Windows toolchain runs them, every
# source file compiled against MS-MPI's values and linked with the UCRT, the
# three deliverables linked against libraries of R.dll and msmpi.dll that
# hold only what the package may call, and installed into .win/Velk; beside
# them stand-ins of R.dll and msmpi.dll for wine.  Then the tests' Windows
# programs: the driver that plays the master's end of the relay pipe, the
# driver of the rest of the platform layer, the stand-in worker behind the
# spawn script and the program that loads Velk.dll (all run under wine by
# the tests).
WIN_DIR := $(CURDIR)/.win
WIN_CXX := x86_64-w64-mingw32-g++-posix
# Wine's Windows installation for the tests, kept outside the checkout: its
# drive Z: is a link to /, which R CMD build would follow (make check).
WINE_DIR := $(HOME)/.cache/velk-wine$(subst /,-,$(CURDIR))
windows:
	$(MAKE) deps EXTRA_DEB_PACKAGES="$(TEST_DEB_PACKAGES)"
	@# (Afresh: an older build kept wine's installation in here.)
	rm -rf $(WIN_DIR) && mkdir -p $(WIN_DIR)
	sh tools/wincross/build.sh $(WIN_DIR) >build-windows.log 2>&1 || { cat build-windows.log; exit 1; }
	@grep -E '^configure.win:|warning:|^Windows cross-build' build-windows.log || true
	$(WIN_CXX) -std=c++17 -O2 -static -Wall -Isrc/platform tests/testthat/progs/win_relay_driver.cpp src/platform/platform_win32.cpp -o $(WIN_DIR)/win_relay_driver.exe
	$(WIN_CXX) -std=c++17 -O2 -static -Wall -Isrc/platform tests/testthat/progs/win_platform_driver.cpp src/platform/platform_win32.cpp src/platform/shm_win32.cpp -o $(WIN_DIR)/win_platform_driver.exe
	$(WIN_CXX) -std=c++17 -O2 -static -Wall tests/testthat/progs/win_standin_worker.cpp -o $(WIN_DIR)/win_standin_worker.exe
	$(WIN_CXX) -std=c++17 -O2 -static -Wall tests/testthat/progs/win_load_driver.cpp -o $(WIN_DIR)/win_load_driver.exe

demo: build
	R_LIBS="$(LIB)$${R_LIBS:+:$$R_LIBS}" $(RSCRIPT) -e 'demo("bootstrap", package = "Velk", echo = FALSE)'

# The small-chunk build comes first: the normal build is left installed last.
test: deps-cran build-mpich windows build-small build
	VELK_TEST_DEPS_LIB=$(DEPS_LIB) VELK_TEST_LIB=$(LIB) VELK_TEST_SMALL_LIB=$(SMALL_LIB) VELK_TEST_MPICH_LIB=$(MPICH_LIB) VELK_TEST_WIN_DIR=$(WIN_DIR) VELK_TEST_WINE_DIR=$(WINE_DIR) $(RSCRIPT) tests/run.R

# The package as CRAN would take it: a tarball built from this checkout and
# R CMD check --as-cran on it, in .check/.  The tests run the light suite
# there (tests/testthat.R).  The checks that need the internet (CRAN's
# incoming feasibility, the clock) are switched off rather than left to time
# out against hosts this machine cannot reach.  The PDF manual is set in the
# standard fonts: Debian's inconsolata comes only with the 1 GB of
# texlive-fonts-extra.
CHECK_DIR := $(CURDIR)/.check
check: deps-cran
	$(MAKE) deps EXTRA_DEB_PACKAGES="$(CHECK_DEB_PACKAGES)"
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && R_LIBS="$(DEPS_LIB)" $(R) CMD build $(CURDIR)
	cd $(CHECK_DIR) && R_LIBS="$(DEPS_LIB)" \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false R_RD4PDF=times,hyper \
	  $(R) CMD check --as-cran Velk_*.tar.gz; status=$$?; \
	  grep -E '^Status:' Velk.Rcheck/00check.log; exit $$status

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# R itself is not instrumented, so the runtime is preloaded; R's own
# allocations are not ours to judge, so leak detection stays off here
# (valgrind covers leaks).
SAN_LIB := $(CURDIR)/.lib-san
SAN_SMALL_LIB := $(CURDIR)/.lib-san-smallchunk
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
sanitize: deps-cran
	mkdir -p $(SAN_LIB) $(SAN_SMALL_LIB)
	VELK_SAN_FLAGS="$(SAN_FLAGS)" $(R) CMD INSTALL --preclean --no-test-load --library=$(SAN_LIB) . >build-san.log 2>&1 || { cat build-san.log; exit 1; }
	VELK_SAN_FLAGS="$(SAN_FLAGS)" VELK_CHUNK_SIZE=$(SMALL_CHUNK) $(R) CMD INSTALL --preclean --no-test-load --library=$(SAN_SMALL_LIB) . >build-san-small.log 2>&1 || { cat build-san-small.log; exit 1; }
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  VELK_SKIP_LARGE=1 VELK_TEST_LIB=$(SAN_LIB) VELK_TEST_SMALL_LIB=$(SAN_SMALL_LIB) VELK_TEST_DEPS_LIB=$(DEPS_LIB) \
	  $(RSCRIPT) tests/run.R
	$(MAKE) build

# What CI runs under the sanitizers besides the whole suite: the serializer,
# the transport and the operations on every path of the master, the single
# jobs and the life cycle of clusters (the whole sanitized suite takes longer
# than CI's budget on two cores).
SAN_CI_FILTER := serialize|transport|frames|lists|chunks|guards|applies|operations|node|lifecycle|process-table|element-eval|renew
sanitize-ci:
	$(MAKE) sanitize VELK_TEST_FILTER='$(SAN_CI_FILTER)'

# valgrind on the master for a few hundred operations; prints the leak summary
# of the session (the workers are separate processes).
valgrind: build
	$(R) -d "valgrind --leak-check=full --errors-for-leak-kinds=definite --suppressions=tests/valgrind.supp --log-file=$(CURDIR)/valgrind.log" \
	  --vanilla --slave -f tests/valgrind-scenario.R
	@grep -E "definitely lost|indirectly lost|ERROR SUMMARY" valgrind.log
	@# Open MPI leaks inside MPI_Init/MPI_Finalize under our calls; count only
	@# the lost blocks whose stack holds our code and no MPI frame.
	@awk 'BEGIN{RS="==[0-9]+== [0-9,]+ bytes in"} /definitely lost/ && /Velk/ && !/PMPI|orte|opal|pmix|ompi_|mca_/ {n++} END{print "definitely lost blocks of ours:", n+0}' valgrind.log

bench: deps-cran build
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/results.R
	$(RSCRIPT) bench/lifecycle.R
	$(RSCRIPT) bench/retry.R
	$(RSCRIPT) bench/renew.R
	$(RSCRIPT) bench/shared.R $(SHARED_BENCH)
	$(RSCRIPT) bench/bootstrap.R

# Large values for every worker at a size this machine can take beside the
# others' work (about 10 more minutes, most of it the peers' copies);
# a quiet machine with room: make bench SHARED_BENCH="1024 8 16 32".
SHARED_BENCH ?= 256 4 8

clean:
	./cleanup
	rm -rf $(LIB) $(DEPS_LIB) $(SMALL_LIB) $(MPICH_LIB) $(WIN_DIR) $(WINE_DIR) $(CHECK_DIR) .lib-san .lib-san-smallchunk build*.log
