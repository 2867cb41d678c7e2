# Sourced by scripts/test and scripts/fuzz: the CMake flags of the test builds.
# Line tables only (-g1): enough for the sanitizers' reports, and less to compile than full
# debug information. Warnings are errors here (never in a user's default build).
debug_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DTAVRIN_WERROR=ON)
fuzz_flags=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_FUZZ=ON
  -DTAVRIN_TESTS=OFF)
