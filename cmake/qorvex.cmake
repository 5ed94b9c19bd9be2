# Build helpers shared by every folder: one static library per folder, tests
# beside the code they test, benchmarks under bench/.

# Our own code builds clean with these; system headers come in as SYSTEM.
set(QORVEX_WARNINGS -Wall -Wextra)
if(QORVEX_WERROR)
  list(APPEND QORVEX_WARNINGS -Werror)
endif()

# qorvex_library(<name> SOURCES <files...> [DEPS <targets...>] [SYSTEM_DEPS <targets...>])
function(qorvex_library name)
  cmake_parse_arguments(QL "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  add_library(${name} STATIC ${QL_SOURCES})
  target_compile_options(${name} PRIVATE ${QORVEX_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(QL_DEPS)
    target_link_libraries(${name} PUBLIC ${QL_DEPS})
  endif()
  if(QL_SYSTEM_DEPS)
    target_link_libraries(${name} PUBLIC ${QL_SYSTEM_DEPS})
  endif()
endfunction()

# qorvex_test(<name> SOURCES <files...> DEPS <targets...>)
# Builds one GoogleTest binary and registers each of its tests with CTest.
function(qorvex_test name)
  cmake_parse_arguments(QT "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_compile_options(${name} PRIVATE ${QORVEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${QT_DEPS} qorvex_gtest_main)
  if(NOT QT_TIMEOUT)
    set(QT_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${QT_TIMEOUT} LABELS "${QT_LABELS}")
endfunction()

# qorvex_bench(<name> SOURCES <files...> DEPS <targets...>)
function(qorvex_bench name)
  cmake_parse_arguments(QB "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${QB_SOURCES})
  target_compile_options(${name} PRIVATE ${QORVEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${QB_DEPS} benchmark::benchmark_main)
endfunction()
