# Helpers that every area's tests, fuzzers and benchmarks use.

# tavrin_add_gtest(NAME name SOURCES ... LIBS ... [LABELS tsan ...] [TIMEOUT seconds])
# Builds a GoogleTest executable and registers it with CTest as one test. The label "tsan" also
# puts it into the ThreadSanitizer build (target tsan_tests).
function(tavrin_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                          Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if("thread" IN_LIST TAVRIN_SANITIZE)
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    if("tsan" IN_LIST T_LABELS)
      add_dependencies(tsan_tests ${T_NAME})
    endif()
  endif()
endfunction()

# tavrin_add_fuzzer(NAME name SOURCES ... LIBS ... MAX_LEN bytes)
# A libFuzzer target; the test "fuzz_<name>" runs it over fuzz/corpus/<name> (when present) and
# a bounded number of generated inputs. MAX_LEN is the largest input the parser can legally
# meet (libFuzzer's default of 4096 bytes never reaches the long frames of stream parsers).
# Each target is also listed in <build>/fuzz-targets/<name>.tsv (name, binary, max_len,
# corpus) for scripts/fuzz.
function(tavrin_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    message(FATAL_ERROR "tavrin_add_fuzzer(${F_NAME}): MAX_LEN is required")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${F_NAME})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${F_NAME})
  if(EXISTS ${corpus})
    set(dirs ${work} ${corpus})
  else()
    set(dirs ${work})
  endif()
  add_test(NAME fuzz_${F_NAME}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   sh -c "mkdir -p ${work} && exec $<TARGET_FILE:${F_NAME}> -runs=30000 -max_total_time=30 -max_len=${F_MAX_LEN} -timeout=10 -rss_limit_mb=2048 ${dirs}")
  set_tests_properties(fuzz_${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${F_NAME}.tsv
       CONTENT "${F_NAME}\t$<TARGET_FILE:${F_NAME}>\t${F_MAX_LEN}\t${corpus}\n")
endfunction()

# tavrin_add_bench(NAME name SOURCES ... LIBS ...)
function(tavrin_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
