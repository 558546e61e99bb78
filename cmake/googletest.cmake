# GoogleTest: the system package on the host; for a cross build, the sources
# that Debian ships, built with the cross compiler.
if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main gmock)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()
    set(TEST_DISCOVERY_TIMEOUT 120)
else()
    find_package(GTest REQUIRED)
    set(TEST_DISCOVERY_TIMEOUT 30)
endif()
include(GoogleTest)

# Adds a GoogleTest executable whose tests ctest discovers when it runs, so
# that cross-built tests are listed through the emulator.
function(add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock project_warnings)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        NO_PRETTY_VALUES
        DISCOVERY_TIMEOUT ${TEST_DISCOVERY_TIMEOUT}
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
