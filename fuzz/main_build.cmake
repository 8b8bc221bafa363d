# Included by the main build when DISCSHELF_FUZZ is on (scripts/test.sh sets
# it): builds the fuzz project (fuzz/CMakeLists.txt) with clang in
# <build>/fuzz on every build, and makes its replay tests
# (fuzz_replay_<target>: each seed and kept crash input run once) part of
# the main ctest run.
include(ExternalProject)
find_program(DISCSHELF_FUZZ_CXX NAMES clang++ clang++-14 REQUIRED)
# The fuzz project's parallel jobs; its build runs beside the main one.
set(DISCSHELF_FUZZ_JOBS 2 CACHE STRING "Parallel jobs of the fuzz targets' build")

set(fuzz_binary_dir ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(discshelf_fuzz
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${fuzz_binary_dir}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${DISCSHELF_FUZZ_CXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DFUZZ_WERROR=${DISCSHELF_WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${DISCSHELF_FUZZ_JOBS}
  # The sub-build's own ninja decides what is out of date.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

# ctest reads the fuzz project's test file, which its configure step writes;
# before the fuzz build ran, one failing test says so.
set(fuzz_tests ${CMAKE_BINARY_DIR}/fuzz_tests.cmake)
file(WRITE ${fuzz_tests}
  "if(EXISTS \"${fuzz_binary_dir}/CTestTestfile.cmake\")\n"
  "  include(\"${fuzz_binary_dir}/CTestTestfile.cmake\")\n"
  "else()\n"
  "  add_test(fuzz_targets_not_built \"${CMAKE_COMMAND}\" -E false)\n"
  "endif()\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${fuzz_tests})
