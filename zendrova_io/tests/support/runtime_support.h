#pragma once

// A runtime for tests that drive coroutines to their end.

#include "zendrova_io/runtime/runtime.h"

#include <gtest/gtest.h>

#include <utility>

namespace zendrova_io::testing {

// A fresh runtime; a failure to make one fails the test.
inline Runtime make_runtime() {
    auto rt = create_runtime();
    if (!rt) ADD_FAILURE() << rt.error().message();
    return std::move(rt).value();
}

}  // namespace zendrova_io::testing
