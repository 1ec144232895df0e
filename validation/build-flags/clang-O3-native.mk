# Safe: the header's pragma keeps contraction off.
CXX = clang++-14
CXX17 = clang++-14
CXXFLAGS = -O3 -march=native
CXX17FLAGS = -O3 -march=native
