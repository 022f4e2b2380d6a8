# Helpers of the build: compiler flags and the folder-driven targets.

add_compile_options(-Wall -Wextra)

# Repeated builds of the same sources (CI runs, other build trees) come from
# ccache's cache when it is installed.
find_program(VQX_CCACHE ccache)
if(VQX_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${VQX_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VQX_CCACHE})
endif()
if(VQX_WERROR)
    add_compile_options(-Werror)
endif()

if(VQX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(VQX_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

if(VQX_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# A static library of every .cpp and .c in a folder (not below it, not tests).
# A folder without sources yet still gives a library, so that links never change.
function(vqx_library name dir)
    cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp
                                     ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    foreach(ex ${ARG_EXCLUDE} main.cpp)
        list(FILTER srcs EXCLUDE REGEX "/${ex}$")
    endforeach()
    if(NOT srcs)
        set(stub ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
        file(WRITE ${stub} "// ${dir} has no sources yet\n")
        set(srcs ${stub})
    endif()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    if(dir STREQUAL "sim")
        # The simulated-root builder copies sim/standins/ of the source tree.
        target_compile_definitions(${name} PRIVATE VQX_SIM_DIR="${CMAKE_SOURCE_DIR}/sim"
                                   VQX_SIM_BIN_DIR="${CMAKE_BINARY_DIR}")
    endif()
endfunction()

# Seconds one case of a test program may run before CTest fails it, so that
# a case that hangs fails in that time instead of holding a runner for long.
# Each listed program's slowest case, in the sanitizer build on a loaded
# machine, takes a seventh to a tenth of its limit: room for a two-core CI
# machine. Programs not listed, and every program under ThreadSanitizer
# (several times slower, not measured), take the default.
set(VQX_TEST_TIMEOUT_DEFAULT 300)
set(VQX_TEST_TIMEOUTS
    made-for-apple/apple_co_pro=30
    made-for-apple/device_info=60
    made-for-apple/iap=60
    made-for-apple/iap2_control=60
    made-for-apple/iap2_link=90
    made-for-apple/iap2_runs=180
    made-for-apple/iap_comms=60
    made-for-apple/iap_daemon=180
    made-for-apple/iap_daemon_iap2=60
    made-for-apple/iap_discovery=60
    made-for-apple/rfcomm=30
    src/Class_Display=60
)

# The time-out of the test program <folder>/<name> into out.
function(vqx_test_timeout program out)
    set(seconds ${VQX_TEST_TIMEOUT_DEFAULT})
    if(VQX_TSAN)
        set(${out} ${seconds} PARENT_SCOPE)
        return()
    endif()
    foreach(entry ${VQX_TEST_TIMEOUTS})
        string(REPLACE "=" ";" pair ${entry})
        list(GET pair 0 name)
        if(name STREQUAL program)
            list(GET pair 1 seconds)
        endif()
    endforeach()
    set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Each tests/<folder>/<name>.cpp is one GoogleTest program "test_<folder>_<name>";
# every case of it is a CTest entry of its own, run in a fresh process, named
# "<folder>/<name>.<Suite>.<Case>", with the program's time-out. Files named
# *_tsan_skip.cpp are left out of ThreadSanitizer builds. The target
# "core-tests" builds the tests of core/.
function(vqx_tests)
    include(GoogleTest)
    find_package(GTest REQUIRED)
    file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/tests
         ${CMAKE_SOURCE_DIR}/tests/*)
    add_custom_target(core-tests)
    foreach(dir ${dirs})
        if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/${dir} OR dir STREQUAL "fuzz"
           OR dir STREQUAL "fixtures")
            continue()
        endif()
        file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
        list(FILTER files EXCLUDE REGEX "/helpers?[^/]*\\.cpp$")
        file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/helper*.cpp)
        # A folder's helpers are compiled once, as one object library that every
        # test program of the folder links whole (a helper may be needed only for
        # what it defines at start-up, so no object is left out).
        set(helper_lib "")
        if(helpers)
            set(helper_lib testhelpers_${dir})
            string(REPLACE "-" "_" helper_lib ${helper_lib})
            add_library(${helper_lib} OBJECT ${helpers})
            target_link_libraries(${helper_lib} PUBLIC vqxapp vqxsim GTest::gtest
                                  GTest::gmock)
            target_include_directories(${helper_lib} PUBLIC ${CMAKE_SOURCE_DIR}/tests)
            target_compile_definitions(${helper_lib} PUBLIC
                VQX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                VQX_BINARY_DIR="${CMAKE_BINARY_DIR}")
        endif()
        foreach(f ${files})
            get_filename_component(base ${f} NAME_WE)
            set(exe test_${dir}_${base})
            string(REPLACE "-" "_" exe ${exe})
            add_executable(${exe} ${f})
            target_link_libraries(${exe} PRIVATE ${helper_lib} vqxapp vqxsim
                                  GTest::gtest_main GTest::gmock)
            target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
            target_compile_definitions(${exe} PRIVATE
                VQX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                VQX_BINARY_DIR="${CMAKE_BINARY_DIR}")
            vqx_test_timeout(${dir}/${base} timeout)
            gtest_discover_tests(${exe}
                TEST_PREFIX "${dir}/${base}."
                NO_PRETTY_VALUES
                DISCOVERY_MODE PRE_TEST
                DISCOVERY_TIMEOUT 60
                PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "TZ=UTC")
            if(dir STREQUAL "core")
                add_dependencies(core-tests ${exe})
            endif()
        endforeach()
    endforeach()
endfunction()

# Each <dir>/<name>.cpp is a program "<prefix><name>" linked with the
# application, the simulator and the further libraries or link flags given.
function(vqx_programs dir prefix)
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f ${files})
        get_filename_component(base ${f} NAME_WE)
        add_executable(${prefix}${base} ${f})
        target_link_libraries(${prefix}${base} PRIVATE vqxapp vqxsim ${ARGN})
        target_compile_definitions(${prefix}${base} PRIVATE
            VQX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    endforeach()
endfunction()
