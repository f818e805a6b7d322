# Each library is split into modules: zendrova_<lib>/src/<module>/*.cc builds the
# static library zv_<lib>_<module>, and zendrova_<lib>/tests/<module>/*_test.cc builds
# the test executable zendrova_<lib>_<module>_test. A module without sources is an
# interface (header-only) library. Headers live in zendrova_<lib>/include/.
#
#   zv_module(io runtime DEPS zv_io_base PkgConfig::URING)
function(zv_module lib module)
    cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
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
            gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                                 PROPERTIES TIMEOUT 600)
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
