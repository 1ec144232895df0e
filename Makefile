# Two commands for a newcomer:  make demo  and  make test.
# Each installs what is missing (Debian packages, then both R packages into
# the project-local library .rlib) before it runs.

R_LIB   := $(CURDIR)/.rlib
export R_LIBS := $(R_LIB)
export OSKEL_SOURCE_DIR := $(CURDIR)
RSCRIPT := Rscript --vanilla

LIB_SOURCES  := DESCRIPTION NAMESPACE configure cleanup src/Makevars \
                $(wildcard src/*.cpp src/*.h inst/include/*.h)
HOST_SOURCES := $(wildcard host/DESCRIPTION host/NAMESPACE host/R/*.R \
                  host/src/*.cpp host/src/*.h host/src/Makevars \
                  $(wildcard host/inst/*/*))
HOST_STAMP   := $(R_LIB)/oskelHost/DESCRIPTION

.PHONY: all deps install test demo check clean
all: test

deps:
	@bash tools/deps.sh

# Both packages are built from copies of their sources, never in place.
$(HOST_STAMP): $(LIB_SOURCES) $(HOST_SOURCES) | deps
	bash tools/install-to.sh $(R_LIB)
	@touch $(HOST_STAMP)

install: deps $(HOST_STAMP)

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) demo/overview.R
	$(RSCRIPT) demo/fit.R

# R CMD build and check of both packages, each with the other installed
# beside it.
check: install
	rm -rf .build && mkdir -p .build
	cd .build && R CMD build .. && R CMD build ../host
	cd .build && for pkg in oskelExamples oskelHost; do \
	  _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual $${pkg}_*.tar.gz || exit 1; \
	done

# Everything the targets make; bench/results.* are committed and stay.
clean:
	rm -rf $(R_LIB) .build .sanitize demo-output Rplots.pdf \
	  src/*.o src/*.so host/src/*.o host/src/*.so

# Benchmarks, not part of the tests: per-call costs, instruction counts
# (valgrind, installed if missing), plain-R equivalents and the particle
# filter, measured in one run; writes bench/results.md and results.png.
.PHONY: bench
bench: install
	@bash tools/deps.sh valgrind
	BENCH_DIR=$(CURDIR)/bench $(RSCRIPT) bench/run.R
	BENCH_DIR=$(CURDIR)/bench $(RSCRIPT) bench/if2.R

# Validation studies of the fitting functions (measurements, not tests):
# writes validation/results.md, validation/uncertainty.md and their
# figures.  About 25 minutes on 8
# workers; VALIDATE_WORKERS=n sets the workers.
.PHONY: validate
validate: install
	@bash validation/deps.sh
	VALIDATE_DIR=$(CURDIR)/validation $(RSCRIPT) validation/run.R
	VALIDATE_DIR=$(CURDIR)/validation $(RSCRIPT) validation/uncertainty.R

# Hardening (README, Hardening).  fuzz: CASES cases (default a million) of
# each callback and of the Euler-multinomial sampler, over all cores, with
# a table of findings.  sanitize: the test suite under valgrind memcheck,
# then with both packages built with AddressSanitizer and
# UndefinedBehaviorSanitizer; builds and logs go to .sanitize/.
CASES ?= 1000000
SEED ?= 1
.PHONY: fuzz sanitize
fuzz: deps
	$(RSCRIPT) tools/fuzz/run.R $(CASES) $(SEED)

sanitize: deps
	bash tools/sanitize/run.sh all

# Bit identity of the library against an earlier revision (default main):
# CASES cases of each step, case-report and moth callback on both builds,
# outputs, stream and warnings compared byte for byte (tools/bitid/).
REV ?= main
.PHONY: bitid
bitid: install
	$(RSCRIPT) tools/bitid/run.R $(REV) $(CASES) $(SEED)

# The replicate runners on a real batch scheduler: a single-node Slurm
# cluster started for the run (tools/cluster/with-slurm.sh, everything in a
# temp dir, stopped on exit), every replicate a job, each result checked
# against the sequential run from the same seed (tools/cluster/check.R).
.PHONY: cluster-test
cluster-test: install
	@bash tools/deps.sh slurm-wlm munge r-cran-future.batchtools
	bash tools/cluster/with-slurm.sh $(RSCRIPT) tools/cluster/check.R
