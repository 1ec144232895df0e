# Two commands for a newcomer:  make demo  and  make test.
# Each installs what is missing (Debian packages, then both R packages into
# the project-local library .rlib) before it runs.  make install puts both
# packages, the library first, into the user's R library, or LIB=dir.

R_LIB   := $(CURDIR)/.rlib
export R_LIBS := $(R_LIB)
export OSKEL_SOURCE_DIR := $(CURDIR)
RSCRIPT := Rscript --vanilla

LIB_SOURCES  := DESCRIPTION NAMESPACE configure cleanup src/Makevars \
                $(wildcard src/*.cpp src/*.h inst/include/*.h inst/testing/* \
                  R/*.R man/*.Rd demo/* vignettes/*)
HOST_SOURCES := $(wildcard host/DESCRIPTION host/NAMESPACE host/R/*.R \
                  host/man/*.Rd host/vignettes/* host/inst/* \
                  $(wildcard host/inst/*/*) \
                  host/src/*.cpp host/src/*.h host/src/Makevars)
HOST_STAMP   := $(R_LIB)/oskelHost/DESCRIPTION

.PHONY: all deps install rlib docs test demo check clean
all: test

deps:
	@bash tools/deps.sh

# Both packages are built from copies of their sources, never in place,
# with their vignettes (the library's run the host: tools/install-to.sh).
$(HOST_STAMP): $(LIB_SOURCES) $(HOST_SOURCES) | deps
	OSKEL_VIGNETTES=1 bash tools/install-to.sh $(R_LIB)
	@touch $(HOST_STAMP)

rlib: deps $(HOST_STAMP)

LIB ?= $(shell Rscript -e 'cat(Sys.getenv("R_LIBS_USER"))')
install: deps
	@test -n "$(LIB)" || { echo "R names no user library here: make install LIB=dir"; exit 1; }
	OSKEL_VIGNETTES=1 bash tools/install-to.sh "$(LIB)"
	@echo "Installed oskelExamples and oskelHost into $(LIB)"

# Help pages and NAMESPACE files from the #' blocks (committed).
docs:
	$(RSCRIPT) tools/roxygen.R

test: rlib
	$(RSCRIPT) tools/run-tests.R

# The heavy runs of the host's vignette "Fitting a model to data", stored
# in host/inst/extdata/fitting.rds (commit it): about 15 minutes on 4
# workers.  The vignette shows the script's code and reads the file.
.PHONY: fitting-cache
fitting-cache: rlib
	$(RSCRIPT) host/inst/scripts/fitting-cache.R

OSKEL_DEMO_DIR ?= $(CURDIR)/demo-output
demo: rlib
	OSKEL_DEMO_DIR=$(OSKEL_DEMO_DIR) $(RSCRIPT) demo/overview.R
	OSKEL_DEMO_DIR=$(OSKEL_DEMO_DIR) $(RSCRIPT) demo/fit.R

# R CMD build and check --as-cran of both packages, the library first, each
# checked with the other installed beside it (the library's vignettes are
# built with the host from .rlib); no network checks, no PDF
# manual (no LaTeX here).  --as-cran wants qpdf for PDF sizes and Debian's
# checkbashisms script for configure and cleanup (kept in .tools/).
CHECK_ENV := _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
             _R_CHECK_FORCE_SUGGESTS_=false PATH="$(CURDIR)/.tools:$$PATH"
check: rlib
	@bash tools/deps.sh qpdf
	@bash tools/checkbashisms.sh $(CURDIR)/.tools
	rm -rf .build && mkdir -p .build
	cd .build && R CMD build .. && R CMD build ../host && \
	  for p in oskelExamples oskelHost; do \
	    $(CHECK_ENV) R CMD check --as-cran --no-manual $${p}_*.tar.gz || exit 1; \
	    ! grep -q "^Status:.*\(ERROR\|WARNING\)" $$p.Rcheck/00check.log || exit 1; \
	  done

# Everything the targets make; bench/results.* are committed and stay.
clean:
	rm -rf $(R_LIB) .build .sanitize demo-output Rplots.pdf \
	  src/*.o src/*.so host/src/*.o host/src/*.so

# Benchmarks, not part of the tests: per-call costs, instruction counts
# (valgrind, installed if missing), plain-R equivalents and the particle
# filter, measured in one run; writes bench/results.md and results.png.
# Then IF2 against the filter, the host's overhead by runner and IF2's
# memory (bench/if2-results.md, host-overhead.md, if2-memory.md).
.PHONY: bench
bench: rlib
	@bash tools/deps.sh valgrind
	BENCH_DIR=$(CURDIR)/bench $(RSCRIPT) bench/run.R
	BENCH_DIR=$(CURDIR)/bench $(RSCRIPT) bench/if2.R
	BENCH_DIR=$(CURDIR)/bench $(RSCRIPT) bench/host-overhead.R
	BENCH_DIR=$(CURDIR)/bench $(RSCRIPT) bench/if2-memory.R

# Validation studies of the fitting functions (measurements, not tests):
# writes validation/results.md, validation/uncertainty.md,
# validation/predictive-check.md (the real pertussis series checked,
# filtered and forecast) and their figures.  About 25 minutes on 8
# workers; VALIDATE_WORKERS=n sets the workers.
.PHONY: validate
validate: rlib
	@bash validation/deps.sh
	VALIDATE_DIR=$(CURDIR)/validation $(RSCRIPT) validation/run.R
	VALIDATE_DIR=$(CURDIR)/validation $(RSCRIPT) validation/uncertainty.R
	VALIDATE_DIR=$(CURDIR)/validation $(RSCRIPT) validation/predictive-check.R

# The host's estimators on the outside linear-Gaussian model (the test-only
# package host/tests/linear, installed for the run) against its exact
# Kalman likelihood: the filter's bias against Np, IF2 against the MLE,
# PMMH against a quadrature posterior; the filter's recorded filtering
# distribution and smoothed paths against the Kalman filter and smoother.
# Writes validation/linear.md, validation/kalman-filtering.md and their
# figures; about 10 minutes on 4 workers of a shared machine
# (VALIDATE_WORKERS, at most 4; LINEAR_STUDIES=bias,if2,pmmh or a subset).
.PHONY: validate-linear
validate-linear: rlib
	VALIDATE_DIR=$(CURDIR)/validation $(RSCRIPT) validation/linear.R
	VALIDATE_DIR=$(CURDIR)/validation $(RSCRIPT) validation/kalman-filtering.R

# Calibration studies of the reported uncertainty (measurements, not
# tests): the profile interval on noisy synthetic points, its coverage on
# 200 moth and 100 pertussis data sets, and simulation-based calibration of
# pmmh on 300 moth and 600 linear-Gaussian data sets (the outside test
# model, built for the run); writes validation/profile-noise.md,
# coverage.md, sbc.md and their figures.  About an hour on 6 workers.
# Resumable: each data set's result is kept in CALIBRATE_SCRATCH (outside
# the repository) and a rerun skips the finished ones.
CALIBRATE_WORKERS ?= 6
CALIBRATE_SCRATCH ?= /tmp/oskel-calibration
.PHONY: calibrate
calibrate: rlib
	@mkdir -p $(CALIBRATE_SCRATCH)
	for s in profile-noise coverage sbc; do \
	  VALIDATE_DIR=$(CURDIR)/validation CALIBRATE_WORKERS=$(CALIBRATE_WORKERS) \
	  CALIBRATE_SCRATCH=$(CALIBRATE_SCRATCH) $(RSCRIPT) validation/$$s.R || exit 1; done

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
bitid: rlib
	$(RSCRIPT) tools/bitid/run.R $(REV) $(CASES) $(SEED)

# The runners of the work tree against those of an earlier revision (default
# main), both packages of each: every case's numbers, the stream after it
# and R's generator kind identical (tools/identity/).
.PHONY: identity
identity: rlib
	$(RSCRIPT) tools/identity/run.R $(REV)

# The replicate runners on a real batch scheduler: a three-node Slurm
# cluster on this machine started for the run (tools/cluster/with-slurm.sh,
# everything in a temp dir, stopped on exit), every replicate a job, each
# result checked against the sequential run from the same seed, then the
# faults: a requeued job, a lost node, a cancelled job, a job over its
# memory, every node lost, an interrupt (tools/cluster/check.R; about 3
# minutes).  cluster-bench measures the submission of a 32-job call under
# the latency and grouping settings, in one run on four one-CPU nodes
# (about 5 minutes), into tools/cluster/submission.md.
.PHONY: cluster-test cluster-bench
CLUSTER_DEPS := slurm-wlm munge r-cran-future.batchtools
cluster-test: rlib
	@bash tools/deps.sh $(CLUSTER_DEPS)
	bash tools/cluster/with-slurm.sh $(RSCRIPT) tools/cluster/check.R

cluster-bench: rlib
	@bash tools/deps.sh $(CLUSTER_DEPS)
	CLUSTER_NODES=4 bash tools/cluster/with-slurm.sh $(RSCRIPT) tools/cluster/submission.R
