# Safe: the header's pragma keeps contraction off.
CXXFLAGS = -O3 -march=native
CXX17FLAGS = -O3 -march=native
