# Unsafe: clang contracts across statements and honours no pragma.
CXX = clang++-14
CXX17 = clang++-14
CXXFLAGS = -O3 -march=native -ffp-contract=fast
CXX17FLAGS = -O3 -march=native -ffp-contract=fast
