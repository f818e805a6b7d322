#pragma once

// Paths of this build that tests and benchmarks need at run time: the tree's test data and
// scripts, and programs the build made. Each is defined in a small source the build
// generates for the program that names it (zv_build_path in cmake/modules.cmake) rather
// than in a compile definition, so that no other object holds a path of the tree and the
// compiler cache serves a clone in any folder. A program that names a path its build did
// not give it fails to link.

namespace zendrova_io::testing::build_paths {

extern const char* const testdata_dir;      // <library>/tests/testdata of the test's library
extern const char* const zendrovad;         // the daemon this build made
extern const char* const daemon_test_dir;   // zendrova_server/tests/daemon (client scripts)
extern const char* const cluster_test_dir;  // zendrova_server/tests/cluster (client scripts)
extern const char* const clock_shift_lib;   // the preload library that moves a wall clock
extern const char* const kv_slab_reader;    // the slab tests' second process

}  // namespace zendrova_io::testing::build_paths
