/*
 * Guards an id and its state with one mutex, so a reader gets the id only once set() has published
 * it.
 */
#include "zendrova_io/assert.h"
#include "zendrovad/daemon.h"

namespace zendrovad {

void BootstrapCell::set(zendrova_io::Uuid id) {
    std::lock_guard lock(mu_);
    ZV_ASSERT(state_ == State::kPending, "only runtime 0 sets bootstrap_id");
    id_ = id;
    state_ = State::kPublished;
}

void BootstrapCell::fail() {
    std::lock_guard lock(mu_);
    // A failure after set() changes nothing, whereas set() after a failure trips its assertion.
    if (state_ == State::kPending) state_ = State::kFailed;
}

BootstrapCell::State BootstrapCell::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::optional<zendrova_io::Uuid> BootstrapCell::get() const {
    std::lock_guard lock(mu_);
    if (state_ != State::kPublished) return std::nullopt;
    return id_;
}

}  // namespace zendrovad
