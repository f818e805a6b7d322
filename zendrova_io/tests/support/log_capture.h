#pragma once

// The log lines a step of a test writes, for tests of what the node tells its operator.

#include "zendrova_io/log.h"

#include <gtest/gtest.h>

#include <string>

namespace zendrova_io::testing {

// Runs `fn` with the log at INFO and standard output captured; returns what was written.
template <class Fn>
std::string logged(Fn&& fn) {
    log::configure(*log::Filter::parse("info"), false);
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace zendrova_io::testing
