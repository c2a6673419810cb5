// Long C++ calls that Ctrl-C can stop. The work runs on a thread of its own
// while the calling thread wakes every 50 ms to let Python handle signals;
// on a KeyboardInterrupt it raises the work's stop flag, waits for the
// workers to stop at their next event (they free what they hold), and raises
// the KeyboardInterrupt. Shared by the bindings of the hit engine and of the
// indexed VSK reader.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/stop_flag.hpp"

namespace korvane {

// Runs work(stop) with the interpreter lock released and returns its result.
// `large`: whether the work may run long enough for Ctrl-C to matter; small
// work runs on the calling thread, as starting a thread would cost more than
// it does.
template <class Work>
auto interruptible(bool large, Work&& work) -> decltype(work(nullptr)) {
    namespace py = pybind11;
    using Result = decltype(work(nullptr));
    if (!large) {
        py::gil_scoped_release unlocked;
        return work(nullptr);
    }
    std::atomic<bool> stop{false};
    std::packaged_task<Result()> task([&] { return work(&stop); });
    std::future<Result> done = task.get_future();
    std::thread runner;
    try {
        runner = std::thread(std::move(task));
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, not interruptible.
        py::gil_scoped_release unlocked;
        return work(nullptr);
    }
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                break;
            }
        }
    }
    // The KeyboardInterrupt is taken before the lock is released again.
    std::optional<py::error_already_set> error;
    if (interrupted) {
        error.emplace();
        stop.store(true);
    }
    {
        py::gil_scoped_release unlocked;
        runner.join();
    }
    // A Ctrl-C that came as the work ended (or while it took less than one
    // wait) ends the call here too, not at the end of the caller's loop.
    if (!error && PyErr_CheckSignals() != 0) error.emplace();
    if (error) {
        try {
            done.get();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the work's own end, dropped
        }
        throw *error;
    }
    return done.get();
}

}  // namespace korvane
