# Each library is split into modules: zendrova_<lib>/src/<module>/*.cc builds the
# static library zv_<lib>_<module>, and zendrova_<lib>/tests/<module>/*_test.cc builds
# the test executable zendrova_<lib>_<module>_test. A module without sources is an
# interface (header-only) library. Headers live in zendrova_<lib>/include/.
#
#   zv_module(io runtime DEPS zv_io_base PkgConfig::URING)
#
# RESOURCE_LOCK names a resource the module's tests hold one at a time (CTest runs no two
# tests that name the same one together).
function(zv_module lib module)
    cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "DEPS;TEST_DEPS" ${ARGN})
    set(target zv_${lib}_${module})
    set(root ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/src/${module}/*.cc)
    if(srcs)
        add_library(${target} STATIC ${srcs})
        target_include_directories(${target} PUBLIC ${root}/include PRIVATE ${root}/src)
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${root}/include)
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()

    if(ZV_BUILD_TESTS)
        file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${root}/tests/${module}/*_test.cc)
        if(tests)
            set(exe zendrova_${lib}_${module}_test)
            add_executable(${exe} ${tests})
            # Every library's tests share the helpers under zendrova_io/tests/support/.
            target_include_directories(${exe} PRIVATE ${root}/src ${root}/tests
                                       ${CMAKE_SOURCE_DIR}/zendrova_io/tests)
            target_link_libraries(${exe} PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
            # Tests find their copied reference data through this directory.
            target_compile_definitions(${exe} PRIVATE ZV_TESTDATA_DIR="${root}/tests/testdata")
            set(props TIMEOUT 600)
            if(ARG_RESOURCE_LOCK)
                list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
            endif()
            gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                                 PROPERTIES ${props})
        endif()
    endif()
endfunction()

# bench/<name>.cc builds the executable bench/<name> in the build directory.
function(zv_bench name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc)
    set_target_properties(bench_${name} PROPERTIES OUTPUT_NAME ${name}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# ---- Fuzzing ----------------------------------------------------------------------------
# Every decoder of bytes that come from outside (disk files, requests, peers) has a
# libFuzzer target. Fuzz targets need clang, so they live in a build directory of their
# own, configured with -DZV_FUZZ=ON and clang/clang++ (scripts/fuzz.sh does that and runs
# every target; `make fuzz` and `make test` call it). In that build every library is
# compiled with coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer;
# in every other build zv_fuzz does nothing.
#
# A decoder gets its target with one line in its library's CMakeLists.txt, beside its
# module, and one source file in zendrova_<lib>/fuzz/ that defines LLVMFuzzerTestOneInput:
#
#   zv_fuzz(http_request SOURCES fuzz/http_request_fuzz.cc DEPS zv_io_http SEEDS)
#   zv_fuzz(aws_chunked SOURCES fuzz/aws_chunked_fuzz.cc DEPS zv_server_s3 SEEDS MAX_LEN 1048576)
#   zv_fuzz(rpc_codec SOURCES fuzz/rpc_codec_fuzz.cc DEPS zv_server_rpc SEEDS WEIGHT 2)
#
#   SOURCES  the fuzz entry point (and any helper sources), relative to the library
#   DEPS     the libraries that hold the decoder
#   SEEDS    the same sources, built again with ZV_FUZZ_SEEDS defined, are a program that
#            writes a seed corpus of valid encodings into the directory it is given
#            (`int main(int argc, char** argv)` under `#ifdef ZV_FUZZ_SEEDS`)
#   WEIGHT   the target's share of the fuzz time relative to the others (default 1)
#   MAX_LEN  the longest input libFuzzer tries, in bytes (default 65536)
#
# The target is build/fuzz/fuzz/<name>; its corpus grows in build/fuzz/corpus/<name>.
# Fuzz sources see the library's src/ directory, so they can reach internal helpers, and
# zendrova_io/fuzz/, which holds the helpers the targets share.
option(ZV_FUZZ "Build the libFuzzer targets (clang only) and instrument every library" OFF)
if(ZV_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ZV_FUZZ=ON needs clang: configure with -DCMAKE_C_COMPILER=clang "
                            "-DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz.sh does)")
    endif()
    # clang 14 cannot emit the function-type check of -fsanitize=undefined for coroutine
    # frames once the fuzzer's coverage is on ("Cannot represent a difference across
    # sections"); without it, libraries with coroutines (the runtime, the body streams)
    # build for fuzzing too.
    add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(zv_fuzz_all)
    # One line per target, read by scripts/fuzz.sh: name, weight, max_len, seeds (0/1).
    set(ZV_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
    file(WRITE ${ZV_FUZZ_MANIFEST} "")
endif()

function(zv_fuzz name)
    if(NOT ZV_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "SEEDS" "WEIGHT;MAX_LEN" "SOURCES;DEPS" ${ARGN})
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "zv_fuzz(${name}): SOURCES is required")
    endif()
    if(NOT ARG_WEIGHT)
        set(ARG_WEIGHT 1)
    endif()
    if(NOT ARG_MAX_LEN)
        set(ARG_MAX_LEN 65536)
    endif()
    set(root ${CMAKE_CURRENT_SOURCE_DIR})

    set(exe zv_fuzz_${name})
    add_executable(${exe} ${ARG_SOURCES})
    target_include_directories(${exe} PRIVATE ${root}/src ${CMAKE_SOURCE_DIR}/zendrova_io/fuzz)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${exe} PROPERTIES OUTPUT_NAME ${name}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(zv_fuzz_all ${exe})

    set(seeds 0)
    if(ARG_SEEDS)
        set(seeds 1)
        add_executable(${exe}_seeds ${ARG_SOURCES})
        # zendrova_io/fuzz holds seeds.h, the seed programs' shared writer.
        target_include_directories(${exe}_seeds PRIVATE ${root}/src
                                   ${CMAKE_SOURCE_DIR}/zendrova_io/fuzz)
        target_compile_definitions(${exe}_seeds PRIVATE ZV_FUZZ_SEEDS)
        target_link_libraries(${exe}_seeds PRIVATE ${ARG_DEPS})
        set_target_properties(${exe}_seeds PROPERTIES OUTPUT_NAME ${name}_seeds
                              RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
        add_dependencies(zv_fuzz_all ${exe}_seeds)
    endif()
    file(APPEND ${ZV_FUZZ_MANIFEST} "${name} ${ARG_WEIGHT} ${ARG_MAX_LEN} ${seeds}\n")
endfunction()
