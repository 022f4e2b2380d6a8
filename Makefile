# Front doors of the project. Every target first installs what is missing.
#   make run        build and start the simulated terminal on a fresh root;
#                   PRINTER=1, BLUETOOTH=1, WIFI=1 give it a printer dock,
#                   Bluetooth, Wi-Fi; PRODUCTION=1 makes it a production
#                   terminal that enforces SRED (1, yes, true or on, in any
#                   case; 0, no, false, off or nothing leave it out; any
#                   other value stops make run with a message)
#   make test       build with AddressSanitizer + UndefinedBehaviorSanitizer, run every test
#   make test-tsan  build the core tests, the printer's and NFC threads tests,
#                   the RFCOMM tests and the iAP daemon's tests with
#                   ThreadSanitizer and run them
#   make fuzz       build the libFuzzer targets with clang, run each for FUZZ_SECONDS
#                   (JOBS of them at once)
#   make bench      build optimised and run the benchmarks
#   make build-opt  compile the application, the simulator, the tools and the
#                   benchmarks optimised with warnings as errors, without running
#                   anything (the tests are compiled, and warnings-checked, by
#                   make test)
#   make test-opt   build everything optimised, tests included, and run every test
#   make ci         what CI runs: test, build-opt, test-tsan and fuzz

JOBS ?= $(shell nproc)
# Test cases at once under make test: twice the cores, since a case spends
# about a third of its time waiting on timers, the simulator and the
# processes it starts.
TEST_JOBS ?= $(shell expr $(JOBS) \* 2)
FUZZ_SECONDS ?= 60
CMAKE_GEN = -G Ninja
# The value of a yes/no variable in lower case, blanks around it dropped.
lower = $(subst A,a,$(subst B,b,$(subst C,c,$(subst D,d,$(subst E,e,$(subst F,f,$(subst \
        G,g,$(subst H,h,$(subst I,i,$(subst J,j,$(subst K,k,$(subst L,l,$(subst M,m,$(subst \
        N,n,$(subst O,o,$(subst P,p,$(subst Q,q,$(subst R,r,$(subst S,s,$(subst T,t,$(subst \
        U,u,$(subst V,v,$(subst W,w,$(subst X,x,$(subst Y,y,$(subst Z,z,$1))))))))))))))))))))))))))
# $(call sim_option,VARIABLE,--option): the option when VARIABLE says yes (1,
# yes, true, on), nothing when it says no (0, no, false, off) or is not set;
# make stops with a message on any other value.
yes_no_word = $(and $(filter 1,$(words $1)),$(filter $2,$1))
sim_option = $(if $(call yes_no_word,$(call lower,$(strip $($1))),1 yes true on),$2,$(if \
             $(or $(if $(strip $($1)),,unset),$(call yes_no_word,$(call lower,$(strip $($1))),0 no \
             false off)),,$(error $1=$($1): give 1, yes, true or on, or 0, no, false or off)))
SIM_OPTIONS = $(call sim_option,PRINTER,--printer) $(call sim_option,BLUETOOTH,--bluetooth) \
              $(call sim_option,WIFI,--wifi) $(call sim_option,PRODUCTION,--production)
# Checked before anything is installed or built.
ifneq ($(filter run,$(MAKECMDGOALS)),)
SIM_OPTIONS := $(SIM_OPTIONS)
endif

.PHONY: deps run test build-opt test-opt test-tsan fuzz bench ci clean

deps:
	@scripts/install-deps

run: deps
	cmake -S . -B build/run $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQX_TESTS=OFF
	cmake --build build/run -j $(JOBS) --target vqx-sim vqx-host vqx-simctl vqx-keyinject \
	    vqx-p2pe vqx-mac-sign vqx-emv-fixtures
	@scripts/run build/run $(SIM_OPTIONS)

test: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS="-O1 -g" -DVQX_SANITIZE=ON -DVQX_WERROR=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --output-on-failure -j $(TEST_JOBS) --no-tests=error

# The optimiser finds warnings the debug builds do not (-Wstringop-overflow,
# -Warray-bounds, -Wrestrict): CI compiles the optimised build too.
build-opt: deps
	cmake -S . -B build/opt $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVQX_BENCH=ON -DVQX_TESTS=OFF -DVQX_WERROR=ON -DVQX_LINE_TABLES=ON
	cmake --build build/opt -j $(JOBS)

# The tests must not depend on the sanitizers' allocator: the whole suite, built
# optimised.
test-opt: deps
	cmake -S . -B build/opt-tests $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVQX_WERROR=ON
	cmake --build build/opt-tests -j $(JOBS)
	cd build/opt-tests && ctest --output-on-failure -j $(JOBS) --no-tests=error

test-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS="-O1 -g" -DVQX_TSAN=ON -DVQX_WERROR=ON
	cmake --build build/tsan -j $(JOBS) --target core-tests test_src_printer_threads \
	    test_src_nfc_threads test_made_for_apple_rfcomm test_made_for_apple_iap_daemon \
	    test_made_for_apple_iap_daemon_iap2
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	    ctest --output-on-failure -j $(JOBS) \
	    -R '^core/|^src/printer_threads\.|^src/nfc_threads\.|^made-for-apple/(rfcomm|iap_daemon|iap_daemon_iap2)\.'

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) \
	    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DVQX_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS) $(JOBS)

bench: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	    -DVQX_BENCH=ON -DVQX_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	scripts/run-benchmarks build/release

ci: test build-opt test-tsan fuzz

clean:
	rm -rf build
