/*
 * Renders an error chain, outermost message first, as one line for logs or as a multi-line report
 * for the terminal.
 */
#include "zendrovad/daemon.h"

#include <fmt/format.h>

namespace zendrovad {

std::string ErrorChain::one_line() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i > 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string ErrorChain::report() const {
    std::string out = "Error: " + chain_.front() + "\n";
    // The chain must hold at least one message. A single cause is printed without a number;
    // several are numbered from 0.
    const size_t causes = chain_.size() - 1;
    if (causes == 0) return out;
    out += "\nCaused by:\n";
    for (size_t i = 1; i < chain_.size(); ++i) {
        if (causes == 1) {
            out += "    " + chain_[i] + "\n";
        } else {
            out += fmt::format("{:>5}: {}\n", i - 1, chain_[i]);
        }
    }
    return out;
}

}  // namespace zendrovad
