// A request to stop a long call, raised from outside (the Python binding
// raises it on Ctrl-C) and looked at by the workers at each event, so that
// they stop soon and release what they hold. Plain C++.
#pragma once

#include <atomic>
#include <stdexcept>

namespace korvane {

// Thrown by a worker that saw the stop flag raised.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Throws Interrupted when `stop` is set (a null flag is never set).
inline void check_stop(const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Interrupted();
}

}  // namespace korvane
