// Pages of output columns made ready on a thread of its own: the system
// zeroes every fresh page at its first write, which costs about as much as
// the writing itself; a second thread that populates the pages ahead of the
// writer takes that cost off it. Advice only: the contents never change, and
// a page the thread has not reached is faulted in by the writer as usual.
// Plain C++.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace korvane {

class PrefaultThread {
public:
    struct Region {
        void* begin;
        std::size_t bytes;
    };

    PrefaultThread() = default;
    PrefaultThread(const PrefaultThread&) = delete;
    PrefaultThread& operator=(const PrefaultThread&) = delete;
    ~PrefaultThread() { stop(); }

    // Populates the regions, a slice of each in turn (the columns of a
    // decoder grow together), from their starts on; stops any earlier run
    // first. Does nothing where the system has no way to populate pages.
    // `written`, when given, is the share (0 to 1) of the regions the writer
    // has filled so far: the thread keeps a slice ahead of it, and skips
    // what the writer has come to first (a thread slowed by other work on
    // its core would otherwise hold pages the writer waits for).
    void start(std::vector<Region> regions, const std::atomic<double>* written = nullptr);
    // Stops the thread at its next slice and waits for it.
    void stop();

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Whether this system can populate pages ahead (checked once).
bool can_prefault();

}  // namespace korvane
