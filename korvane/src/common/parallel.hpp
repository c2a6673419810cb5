// A small pool of worker threads over a range of independent items (events).
// Items are handed out in blocks from a shared counter; each item's output
// has its own place, so the results do not depend on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

// Calls fn(worker, begin, end) over blocks covering [0, n), on at most
// `threads` threads (the calling thread is worker 0). The first exception a
// worker throws stops the handing out of blocks and is rethrown here.
template <class F>
void parallel_blocks(std::size_t n, unsigned threads, F&& fn) {
    if (n == 0) return;
    const std::size_t nthreads = std::max<std::size_t>(1, std::min<std::size_t>(threads, n));
    if (nthreads == 1) {
        fn(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    // Small blocks balance events of very different sizes.
    const std::size_t block =
        std::max<std::size_t>(1, std::min<std::size_t>(256, n / (nthreads * 32)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&](std::size_t worker) {
        try {
            for (;;) {
                if (failed.load(std::memory_order_relaxed)) return;
                const std::size_t begin = next.fetch_add(block, std::memory_order_relaxed);
                if (begin >= n) return;
                fn(worker, begin, std::min(n, begin + block));
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(error_lock);
            if (!error) error = std::current_exception();
            failed.store(true);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(nthreads - 1);
    try {
        for (std::size_t w = 1; w < nthreads; ++w) pool.emplace_back(work, w);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // No more threads to be had: the ones running and this one finish.
    }
    work(0);
    for (std::thread& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

// The threads worth starting for `work` units (hits or rows), at least
// `grain` units each: starting a thread costs as much as some thousands of
// units, and far more while the machine is busy, so small calls stay on the
// calling thread.
inline unsigned threads_for(std::uint64_t work, unsigned threads, std::uint64_t grain) {
    const std::uint64_t useful =
        std::max<std::uint64_t>(1, work / std::max<std::uint64_t>(grain, 1));
    return static_cast<unsigned>(std::min<std::uint64_t>(std::max(threads, 1u), useful));
}

// The number of workers parallel_blocks uses for n items.
inline std::size_t worker_count(std::size_t n, unsigned threads) {
    return std::max<std::size_t>(1, std::min<std::size_t>(threads, n));
}

}  // namespace korvane
