# Build helpers shared by every folder: one static library per folder, tests
# beside the code they test, benchmarks under bench/.

# Our own code builds clean with these; system headers come in as SYSTEM.
set(QORVEX_WARNINGS -Wall -Wextra)
if(QORVEX_WERROR)
  list(APPEND QORVEX_WARNINGS -Werror)
endif()

# qorvex_library(<name> SOURCES <files...> [DEPS <targets...>] [SYSTEM_DEPS <targets...>])
# A folder whose sources are not written yet is an interface library, so that
# what depends on it already builds.
function(qorvex_library name)
  cmake_parse_arguments(QL "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  if(QL_SOURCES)
    add_library(${name} STATIC ${QL_SOURCES})
    target_compile_options(${name} PRIVATE ${QORVEX_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    set(scope INTERFACE)
  endif()
  if(QL_DEPS)
    target_link_libraries(${name} ${scope} ${QL_DEPS})
  endif()
  if(QL_SYSTEM_DEPS)
    target_link_libraries(${name} ${scope} ${QL_SYSTEM_DEPS})
  endif()
endfunction()

# qorvex_test(<name> SOURCES <files...> DEPS <targets...> [MAIN base])
# Builds one GoogleTest binary and registers each of its tests with CTest. Its
# main() is lib/testMain's, which sets the libraries' hooks as a program does;
# MAIN base takes GoogleTest's own instead, for the base libraries that stand
# below every hook.
function(qorvex_test name)
  cmake_parse_arguments(QT "" "TIMEOUT;MAIN" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_compile_options(${name} PRIVATE ${QORVEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(QT_MAIN STREQUAL "base")
    target_link_libraries(${name} PRIVATE ${QT_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${QT_DEPS} testMain GTest::gtest GTest::gmock
                          Threads::Threads)
  endif()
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

# qorvex_module(<name> [DEPS <targets...>] [SYSTEM_DEPS <targets...>]
#               [TEST_DEPS <targets...>] [EXCLUDE <files...>] [SUBDIRS <dirs...>]
#               [TEST_MAIN base])
# The usual folder: every .cpp beside the CMakeLists.txt makes the library
# <name>, and every <file>_test.cpp one test binary linked with it. The .cpp
# files of each SUBDIRS folder (relative to this one) join the same library and
# their tests are made the same way: a subfolder groups files, it is no target.
# EXCLUDE names files by their base name.
function(qorvex_module name)
  cmake_parse_arguments(QM "" "TEST_MAIN" "DEPS;SYSTEM_DEPS;TEST_DEPS;EXCLUDE;SUBDIRS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d ${QM_SUBDIRS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${d})
      message(FATAL_ERROR "qorvex_module(${name}): no folder ${d}")
    endif()
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND all_sources ${sub_sources})
  endforeach()
  set(sources "")
  set(tests "")
  foreach(f ${all_sources})
    get_filename_component(base ${f} NAME)
    if(base IN_LIST QM_EXCLUDE)
      continue()
    endif()
    if(base MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  qorvex_library(${name} SOURCES ${sources} DEPS ${QM_DEPS} SYSTEM_DEPS ${QM_SYSTEM_DEPS})
  foreach(t ${tests})
    get_filename_component(tname ${t} NAME_WE)
    if(TARGET ${name}_${tname})
      message(FATAL_ERROR "qorvex_module(${name}): two tests named ${tname}")
    endif()
    qorvex_test(${name}_${tname} SOURCES ${t} DEPS ${name} ${QM_TEST_DEPS} MAIN "${QM_TEST_MAIN}")
  endforeach()
endfunction()
