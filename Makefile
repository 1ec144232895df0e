# Two commands for a newcomer:  make demo  and  make test.
# Each installs what is missing (Debian packages, then both R packages into
# the project-local library .rlib) before it runs.

R_LIB   := $(CURDIR)/.rlib
export R_LIBS := $(R_LIB)
export OSKEL_SOURCE_DIR := $(CURDIR)
RSCRIPT := Rscript --vanilla

LIB_SOURCES  := DESCRIPTION NAMESPACE src/Makevars $(wildcard src/*.cpp src/*.h)
HOST_SOURCES := $(wildcard host/DESCRIPTION host/NAMESPACE host/R/*.R \
                  host/src/*.cpp host/src/*.h host/src/Makevars)
LIB_STAMP    := $(R_LIB)/oskelExamples/DESCRIPTION
HOST_STAMP   := $(R_LIB)/oskelHost/DESCRIPTION

.PHONY: all deps install test demo check clean
all: test

deps:
	@bash tools/deps.sh

$(LIB_STAMP): $(LIB_SOURCES) | deps
	@mkdir -p $(R_LIB)
	R CMD INSTALL --preclean --no-multiarch -l $(R_LIB) . >$(R_LIB)/install-lib.log 2>&1 \
	  || { cat $(R_LIB)/install-lib.log; exit 1; }
	@rm -f src/*.o src/*.so

$(HOST_STAMP): $(HOST_SOURCES) $(LIB_STAMP) | deps
	R CMD INSTALL --preclean --no-multiarch -l $(R_LIB) host >$(R_LIB)/install-host.log 2>&1 \
	  || { cat $(R_LIB)/install-host.log; exit 1; }
	@rm -f host/src/*.o host/src/*.so

install: deps $(LIB_STAMP) $(HOST_STAMP)

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) demo/overview.R

# R CMD build and check of the library package, with the host installed
# beside it.
check: install
	rm -rf .build && mkdir -p .build
	cd .build && R CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual oskelExamples_*.tar.gz

clean:
	rm -rf $(R_LIB) .build src/*.o src/*.so host/src/*.o host/src/*.so
