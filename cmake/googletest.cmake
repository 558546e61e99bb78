# SPDX-License-Identifier: MIT
# GoogleTest: the system package on the host; for a cross build, its sources
# built with the cross compiler. Included only when tests are on. When
# GoogleTest can't be found, the tests are left out with a warning, so a
# plain build works on a machine that has only a compiler and CMake; our
# presets' test runs then fail, as they find no tests.
if(CMAKE_CROSSCOMPILING)
    set(GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
        "GoogleTest sources that cross builds compile for the target (Debian's googletest package)")
    if(NOT EXISTS "${GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
        message(WARNING "No GoogleTest sources in GOOGLETEST_SOURCE_DIR (${GOOGLETEST_SOURCE_DIR}): "
                        "the tests are not built")
        set(BUILD_TESTING OFF)
        return()
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main gmock)
        # Their warnings are not ours to fail on.
        set_target_properties(${lib} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()
    set(TEST_DISCOVERY_TIMEOUT 120)
else()
    find_package(GTest)
    if(NOT GTest_FOUND)
        message(WARNING "GoogleTest not found: the tests are not built")
        set(BUILD_TESTING OFF)
        return()
    endif()
    set(TEST_DISCOVERY_TIMEOUT 30)
endif()
include(GoogleTest)

# Adds a GoogleTest executable whose tests ctest discovers when it runs, so
# that cross-built tests are listed through the emulator. TEST_PREFIX goes
# before each test's name.
function(add_gtest name)
    cmake_parse_arguments(ARG "" "TEST_PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock project_warnings)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        NO_PRETTY_VALUES
        TEST_PREFIX "${ARG_TEST_PREFIX}"
        DISCOVERY_TIMEOUT ${TEST_DISCOVERY_TIMEOUT}
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
