# Helpers of the build: compiler flags and the folder-driven targets.

add_compile_options(-Wall -Wextra)

# Repeated builds of the same sources (CI runs, other build trees, other
# checkouts) come from ccache's cache when it is installed. Paths under the
# source root are hashed relative to it and the working folder is left out of
# the hash, so that a checkout in another folder finds what this one compiled;
# no compile line carries an absolute path of the checkout (the few sources
# that need the folders include the generated vqx_build_paths.h, the tests
# find them at run time).
find_program(VQX_CCACHE ccache)
if(VQX_CCACHE)
    set(VQX_LAUNCHER env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
        ${VQX_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${VQX_LAUNCHER})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VQX_LAUNCHER})
endif()
if(VQX_WERROR)
    add_compile_options(-Werror)
endif()

# Linked with lld where it is installed: each test program links the whole
# application and simulator libraries, and lld does it in a third of the time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VQX_HAVE_LLD)
if(VQX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# The C++ library named before the project's static libraries. Named only at
# the end (where the compiler driver puts it), a library function that
# GoogleTest or the project calls (std::string's, say) is first found in
# whichever object of the project's libraries happens to instantiate it, and
# that object is linked with all it needs: a test of one core module then
# carried most of the application and the simulator, their globals, their
# shared libraries and their start-up. A shared library no object uses is
# left out of the program.
add_link_options(-lstdc++ LINKER:--as-needed)

# The sanitizers' and fuzzers' reports need file and line only, and the
# optimised compile CI runs for its warnings needs no debugger: line tables
# (-g1, after the build type's -g) instead of full debug information make
# objects half the size and the compile a quarter faster.
if(VQX_SANITIZE OR VQX_TSAN OR VQX_FUZZ OR VQX_LINE_TABLES)
    add_compile_options(-g1)
endif()

if(VQX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
    # Each test case is a process of its own: a position-dependent program
    # starts without the dynamic loader relocating some 350,000 addresses,
    # a fifth less work for every case.
    add_link_options(-no-pie)
    # The sanitizer runtimes linked into each program: a process starts
    # without the dynamic loader binding them and its leak check at exit has
    # less to scan. A small program runs in two thirds of the time, and the
    # tests start thousands of processes.
    add_link_options(-static-libasan -static-libubsan)
endif()

if(VQX_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

if(VQX_FUZZ)
    # Undefined behaviour ends the run as a crash does, so that the fuzzer
    # keeps the input and the run fails instead of printing and going on.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                        -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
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
    # The generated vqx_build_paths.h (the simulated-root builder copies
    # sim/standins/ of the source tree).
    target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR})
endfunction()

# Seconds one case of a test program may run before CTest fails it, so that
# a case that hangs fails in that time instead of holding a runner for long.
# Each listed program's slowest case, in the sanitizer build on a loaded
# machine, takes at most a seventh to a tenth of its limit: room for a
# two-core CI machine. The whole-terminal README run gets more than the
# default. Programs not listed (the whole-terminal tests, whose slowest cases
# take a minute), and every program under ThreadSanitizer (several times
# slower, not measured), take the default.
set(VQX_TEST_TIMEOUT_DEFAULT 300)
set(VQX_TEST_TIMEOUTS
    Font-lib/font_table=30
    Font-lib/raster=30
    Font-lib/render_control=30
    core/mbuf=30
    core/mcmd=30
    core/mdebug=30
    core/mdict=30
    core/mica=30
    core/mica_protocol=30
    core/mica_server=30
    core/mref=30
    core/mstr=30
    core/mstr_format=30
    core/mtimer=30
    core/tavix-system=30
    core/timestamp=30
    core/utf8=30
    e2e/exports=180
    e2e/readme_examples=600
    made-for-apple/apple_co_pro=30
    made-for-apple/device_info=60
    made-for-apple/iap=90
    made-for-apple/iap2_control=60
    made-for-apple/iap2_link=90
    made-for-apple/iap2_runs=180
    made-for-apple/iap_comms=60
    made-for-apple/iap_daemon=180
    made-for-apple/iap_daemon_iap2=60
    made-for-apple/iap_discovery=60
    made-for-apple/rfcomm=30
    platform/device=30
    platform/root=30
    sim/bt_adapter=30
    sim/control=30
    sim/ctls_field=30
    sim/ctls_kernel=30
    sim/devices=30
    sim/dukpt=30
    sim/emv_card=30
    sim/emv_cvm=30
    sim/emv_flow=30
    sim/emv_hal=30
    sim/emv_kernel=30
    sim/emv_oda=30
    sim/emv_oracle=30
    sim/emv_risk=30
    sim/emv_select=30
    sim/emv_util=30
    sim/keypad=30
    sim/leds_log=30
    sim/nfc_tag=30
    sim/peripherals=30
    sim/phone_iap1=30
    sim/pin_device=30
    sim/printer=30
    sim/secproc=30
    sim/simroot=30
    sim/standins=30
    sim/tavix_auth=90
    sim/tavix_conf=60
    sim/terminal_profile=30
    sim/tr31=30
    sim/usb_serial=30
    sim/wifi=30
    src/CAPK-Import=30
    src/CONF-Import=60
    src/CONF-Import_contactless=30
    src/Card_APDU=120
    src/Class_Base=30
    src/Class_Base_stream=30
    src/Class_Display=60
    src/Class_Display_secure=60
    src/Class_EMV=60
    src/Class_Encryption=30
    src/Class_ICC=30
    src/Class_NFC=300
    src/Class_System=60
    src/L1_PIN=30
    src/VQXConfig=60
    src/battery=30
    src/beeper=30
    src/bmp=30
    src/bt_control=30
    src/card_status=30
    src/charging_monitor=60
    src/commands_link=60
    src/comms_bluetooth=60
    src/comms_bluetooth_config=30
    src/comms_interface=30
    src/comms_manager=60
    src/comms_menu=90
    src/comms_serial=30
    src/comms_wifi=90
    src/comms_wifi_config=30
    src/comms_worker=30
    src/console=30
    src/convert=30
    src/ctlscallbacks=90
    src/ctlswrapper=60
    src/direct_keys=30
    src/dol_builder=30
    src/emvL2callbacks=30
    src/emvL2config=30
    src/emvL2utils=30
    src/emvL2wrapper=30
    src/emv_install=30
    src/emv_online_reply=30
    src/event-handler=30
    src/events=30
    src/file-search=30
    src/font=30
    src/host_block=30
    src/idle-events=60
    src/idle-screen=30
    src/installer=30
    src/ipc_queue=30
    src/kbpks=30
    src/key_injection=30
    src/key_manager=60
    src/key_store=30
    src/lcd-test=30
    src/lcd-test_flash=30
    src/leds=30
    src/logging=30
    src/nfc_threads=60
    src/numeric-entry=30
    src/pidof=30
    src/pin-entry=30
    src/printer=60
    src/printer_spool=90
    src/printer_threads=30
    src/remote_key_injection=60
    src/rtc_alarm=30
    src/sapiwrapper=30
    src/secure-entry=30
    src/security_check=30
    src/session=120
    src/sleep_timer=30
    src/startup=30
    src/tlv=30
    src/usb=30
    src/usb_serial=30
    src/utils=30
    src/variable_expansion=30
    tools/help=60
    tools/make_run=60
    tools/vqx-emv-fixtures=120
    tools/vqx-host=150
    tools/vqx-p2pe=90
    tools/vqx-simctl=30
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
    # In the sanitizer builds the tests' own code is compiled with -Og, the
    # application and simulator they drive with the build's -O1: the test
    # files compile in two thirds of the time (some in half), and a case's
    # time is spent in the code under test and the processes it starts.
    set(test_opt "")
    if(VQX_SANITIZE OR VQX_TSAN)
        set(test_opt -Og)
    endif()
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
            target_compile_options(${helper_lib} PRIVATE ${test_opt})
        endif()
        foreach(f ${files})
            get_filename_component(base ${f} NAME_WE)
            set(exe test_${dir}_${base})
            string(REPLACE "-" "_" exe ${exe})
            add_executable(${exe} ${f})
            target_link_libraries(${exe} PRIVATE ${helper_lib} vqxapp vqxsim
                                  GTest::gtest_main GTest::gmock)
            target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
            target_compile_options(${exe} PRIVATE ${test_opt})
            vqx_test_timeout(${dir}/${base} timeout)
            # A program's cases are listed right after its link, beside the
            # build's other steps, not one program after another when ctest
            # starts (some 180 sanitized starts, a minute on a busy machine).
            gtest_discover_tests(${exe}
                TEST_PREFIX "${dir}/${base}."
                NO_PRETTY_VALUES
                DISCOVERY_MODE POST_BUILD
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
        target_include_directories(${prefix}${base} PRIVATE ${CMAKE_BINARY_DIR})
    endforeach()
endfunction()
