include(${CMAKE_CURRENT_LIST_DIR}/UnitySolo.cmake)

# kavri_library(<target> <folder under src/> PUBLIC <deps>...)
# Sources are every .cpp under the folder except tests (*Test.cpp) and the shared test helpers of
# src/platform/testing/ (library kavri_testing); the tests of the folder form one executable,
# <target>_tests, registered with CTest and linked with kavri_testing.
function(kavri_library target folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC" ${ARGN})
  set(root ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${root}/*.cpp)
  list(FILTER all_sources EXCLUDE REGEX "/src/platform/testing/")
  set(sources ${all_sources})
  set(tests ${all_sources})
  list(FILTER sources EXCLUDE REGEX "Test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "Test\\.cpp$")

  foreach(solo IN LISTS KAVRI_UNITY_SOLO)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/src/${solo} PROPERTIES
                                SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    # Position-independent: the app's native host is a shared library built from them.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    kavri_unity_batches(${target} ${KAVRI_UNITY_LIBRARY_BATCH})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
  endif()

  if(KAVRI_TESTS AND tests)
    kavri_test_executable(${target}_tests ${tests} LINK ${target})
  endif()
endfunction()

# kavri_test_executable(<target> <test sources>... LINK <libraries>...): one test executable,
# registered with CTest, linked with the libraries under test and kavri_testing.
function(kavri_test_executable target)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} kavri_testing GTest::gmock GTest::gtest_main)
  kavri_test_compile_options(${target})
  # CTest starts one process per suite: a position-dependent executable needs no relocating
  # at each start, which otherwise took as long as a test itself.
  target_link_options(${target} PRIVATE -no-pie)
  kavri_unity_batches(${target})
  if(KAVRI_PCH)
    target_precompile_headers(${target} REUSE_FROM kavri_test_headers)
  endif()
  # Each suite is one CTest test, registered once the executable is linked (see
  # KavriTestSuites.cmake); before that, the include file registers nothing.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D OUTPUT=${suites}
            -P ${PROJECT_SOURCE_DIR}/cmake/KavriTestSuites.cmake
    BYPRODUCTS ${suites} VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include} "if(EXISTS [=[${suites}]=])\n  include([=[${suites}]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# kavri_testing_library(): the helpers every test executable and benchmark shares (scratch
# folders, fixtures, known-answer vectors), compiled once.
function(kavri_testing_library)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/testing/*.cpp)
  add_library(kavri_testing STATIC ${sources})
  target_link_libraries(kavri_testing PUBLIC kavri_platform)
  kavri_test_compile_options(kavri_testing)
  # The fixture folder is known to this library alone, so that no other object depends on where
  # the tree was cloned (the compiler cache then serves another clone too).
  target_compile_definitions(kavri_testing PRIVATE KAVRI_TESTDATA="${PROJECT_SOURCE_DIR}/testdata")
endfunction()

# kavri_test_compile_options(<target>): what the compiler is told for test, benchmark and
# fuzz-driver objects. In the sanitizer build they leave out UndefinedBehaviorSanitizer's
# dynamic-type check, which doubles the compile time of GoogleTest's and the JSON library's
# templates, and AddressSanitizer's guard zones around the test code's own globals, whose
# registration at every start of a test process cost more than most tests run; the libraries
# under test keep every check.
function(kavri_test_compile_options target)
  if(KAVRI_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr --param=asan-globals=0)
  endif()
endfunction()

# kavri_test_headers: GoogleTest, GoogleMock and the JSON library precompiled once; every test
# executable reuses the one header image (they are all compiled with the same options).
function(kavri_test_headers_target)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/kavri_test_headers.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled test headers are built with this empty source.\n")
  endif()
  add_library(kavri_test_headers OBJECT ${source})
  target_link_libraries(kavri_test_headers PRIVATE GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(kavri_test_headers PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            <nlohmann/json.hpp>)
  kavri_test_compile_options(kavri_test_headers)
endfunction()

# kavri_unity_batches(<target> [batch size]): compiles the target's files in batches when
# KAVRI_UNITY is on (see the option for the naming convention it needs).
function(kavri_unity_batches target)
  set(size ${KAVRI_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(size ${ARGV1})
  endif()
  if(KAVRI_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()
