# Unsafe: fast math (NaN tests folded away, sums reordered).
CXXFLAGS = -O3 -march=native -ffast-math
CXX17FLAGS = -O3 -march=native -ffast-math
