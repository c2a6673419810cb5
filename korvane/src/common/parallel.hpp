// The one runner of parallel work: independent items (events, runs of
// events, parts of a batch) handed out in blocks from a shared counter to
// the calling thread and to workers that live across calls. Each item's
// output has its own place, so the results do not depend on the number of
// threads.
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

namespace detail {

// Work for the pool's workers: call(data, worker), which throws nothing.
struct PoolTask {
    void (*call)(void*, std::size_t) noexcept;
    void* data;
};

class Pool;

// Hands `task` to `helpers` workers of the process's pool, as workers 1 to
// helpers, and returns the pool to wait on; null, with nothing started, when
// the pool is busy with another call (a call from another thread, or one
// made from inside a block) or has fewer workers than asked. The pool is
// made on first use with one worker less than the cores of the process, and
// a child of fork makes its own.
Pool* pool_start(std::size_t helpers, PoolTask task);

// Returns once the workers of the pool's current call have finished it.
void pool_wait(Pool* pool);

}  // namespace detail

// Calls fn(worker, begin, end) over blocks covering [0, n), on at most
// `threads` threads: the calling thread (worker 0) and workers 1 ... of the
// pool, or threads started for this call where the pool cannot take it.
// The first exception thrown by a block stops the handing out of blocks and
// is rethrown here once every worker has stopped.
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
    using Work = decltype(work);
    const detail::PoolTask task{
        [](void* w, std::size_t worker) noexcept { (*static_cast<Work*>(w))(worker); }, &work};
    if (detail::Pool* pool = detail::pool_start(nthreads - 1, task)) {
        work(0);
        detail::pool_wait(pool);
    } else {
        std::vector<std::thread> started;
        started.reserve(nthreads - 1);
        try {
            for (std::size_t w = 1; w < nthreads; ++w) started.emplace_back(work, w);
        } catch (...) {  // NOLINT(bugprone-empty-catch)
            // No more threads to be had: the ones running and this one finish.
        }
        work(0);
        for (std::thread& th : started) th.join();
    }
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
