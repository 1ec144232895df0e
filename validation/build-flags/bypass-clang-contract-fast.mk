# Installed with --no-configure: only the test suite's guard is left.
CXX17 = clang++-14
CXX17FLAGS = -O3 -march=native -ffp-contract=fast
