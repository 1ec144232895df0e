# Installed with --no-configure: reassociation alone sets no macro; only
# the test suite's guard is left.
CXX17FLAGS = -O2 -march=native -fassociative-math -fno-signed-zeros -fno-trapping-math
