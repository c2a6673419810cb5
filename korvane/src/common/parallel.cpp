// The pool of workers behind parallel_blocks (see common/parallel.hpp).
#include "common/parallel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cores.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define KORVANE_HAS_FORK 1
#endif

namespace korvane {
namespace detail {

// Workers that wait for the blocks of the next call. One call at a time is
// theirs: the one that holds `busy_`. A worker takes part in a call when its
// id is below the call's number of helpers; each call is a new generation.
// Each worker waits on a condition of its own, and a call wakes only the
// workers it asks for: the others sleep on, where waking every worker of a
// many-core pool for a call on two threads would cost more than the call.
//
// Waking a sleeping thread costs tens of microseconds on a machine whose
// idle cores sleep deeply (a virtual machine's above all), as long as a
// small call takes. So a worker that has finished its blocks, and a caller
// waiting for its workers, watch for a short while before they sleep: the
// next call of a loop, or the last worker of this one, is then seen at
// once. They watch without the lock; what they see is taken only under it.
// A worker still asleep when the caller has done the call's blocks is
// released from the call: it would find no block left, and waiting for it
// to wake would cost the caller that wake.
class Pool {
public:
    explicit Pool(std::size_t most) : most_(most) {}

    bool start(std::size_t helpers, PoolTask task) {
        if (helpers > most_ || !busy_.try_lock()) return false;
        std::unique_lock<std::mutex> lock(state_);
        while (started_ < helpers) {
            try {
                wake_.push_back(std::make_unique<std::condition_variable>());
                std::thread(&Pool::loop, this, started_,
                            generation_.load(std::memory_order_relaxed))
                    .detach();
            } catch (...) {
                if (wake_.size() > started_) wake_.pop_back();
                break;
            }
            ++started_;
        }
        if (started_ < helpers) {
            lock.unlock();
            busy_.unlock();
            return false;
        }
        task_ = task;
        helpers_ = helpers;
        joined_ = 0;
        closed_ = false;
        left_.store(helpers, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        lock.unlock();
        for (std::size_t w = 0; w < helpers; ++w) wake_[w]->notify_one();
        return true;
    }

    void wait() {
        {
            // The caller's blocks are done, so every block is taken: the
            // workers that have not joined yet are not waited for.
            std::lock_guard<std::mutex> lock(state_);
            closed_ = true;
            left_.fetch_sub(helpers_ - joined_, std::memory_order_acq_rel);
        }
        watch([this] { return left_.load(std::memory_order_acquire) == 0; });
        {
            std::unique_lock<std::mutex> lock(state_);
            done_.wait(lock, [this] { return left_.load(std::memory_order_relaxed) == 0; });
        }
        busy_.unlock();
    }

private:
    // How long a thread watches before it sleeps.
    static constexpr std::chrono::microseconds watch_for{100};

    // Spins until seen() or watch_for has passed; true if seen.
    template <class Seen>
    static bool watch(Seen seen) {
        const auto until = std::chrono::steady_clock::now() + watch_for;
        for (unsigned spin = 1;; ++spin) {
            if (seen()) return true;
            if (spin % 64 == 0) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::yield();  // a machine short of cores runs the others
            }
        }
    }

    void loop(std::size_t id, std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(state_);
        // The condition itself never moves (wake_ holds pointers to them).
        std::condition_variable& wake = *wake_[id];
        const auto mine = [&] {
            return generation_.load(std::memory_order_relaxed) != seen && id < helpers_ && !closed_;
        };
        for (;;) {
            // A call that does not ask for this worker is skipped; the call
            // that does cannot end (and no later one start) before it joins,
            // unless its caller released it before it joined.
            if (!mine()) {
                // The calls so far are not this worker's.
                seen = generation_.load(std::memory_order_relaxed);
                // Watched without the lock for a new generation; whether
                // the call is this worker's is decided under it.
                lock.unlock();
                std::uint64_t looked = seen;
                watch([&] {
                    const std::uint64_t g = generation_.load(std::memory_order_acquire);
                    if (g == looked) return false;
                    looked = g;
                    std::lock_guard<std::mutex> again(state_);
                    return mine();
                });
                lock.lock();
                // Woken by a call that asks for it, the worker decides above
                // whether the call is still its own: one released from it
                // watches again for the next call rather than sleeping at
                // once. Calls that do not ask for it leave it asleep.
                wake.wait(lock, [&] {
                    return generation_.load(std::memory_order_relaxed) != seen && id < helpers_;
                });
                continue;
            }
            seen = generation_.load(std::memory_order_relaxed);
            ++joined_;
            const PoolTask task = task_;
            lock.unlock();
            task.call(task.data, id + 1);
            lock.lock();
            if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.notify_one();
        }
    }

    const std::size_t most_;
    std::mutex busy_;
    std::mutex state_;  // guards everything below; the atomics are written under it
    std::vector<std::unique_ptr<std::condition_variable>> wake_;  // one per worker
    std::condition_variable done_;
    std::size_t started_ = 0;
    PoolTask task_{nullptr, nullptr};
    std::size_t helpers_ = 0;
    std::size_t joined_ = 0;  // helpers of the current call that took it
    bool closed_ = false;     // the current call takes no more helpers
    std::atomic<std::size_t> left_{0};
    std::atomic<std::uint64_t> generation_{0};
};

namespace {

// The process's pool, made on first use and never freed: its workers wait
// for work until the process ends, so nothing has to stop them at exit.
// Workers are started as calls ask for them, so a process that only ever
// asks for two threads has one. Each extension module that links this
// library has a pool of its own.
std::atomic<Pool*> the_pool{nullptr};

Pool* pool() {
    Pool* p = the_pool.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    const unsigned cores = available_cores();
    auto* fresh = new Pool(cores > 1 ? cores - 1 : 0);
    if (the_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread's came first (no worker of this one was started)
    return p;
}

#if defined(KORVANE_HAS_FORK)
// A child of fork has none of its parent's threads, only their memory: it
// forgets the parent's pool (whose locks may be held) and makes its own.
void forget_pool() { the_pool.store(nullptr, std::memory_order_relaxed); }

// Registered as the library is loaded, before any thread of the pool exists.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, forget_pool);
#endif

}  // namespace

Pool* pool_start(std::size_t helpers, PoolTask task) {
    Pool* p = pool();
    return p->start(helpers, task) ? p : nullptr;
}

void pool_wait(Pool* pool) { pool->wait(); }

}  // namespace detail
}  // namespace korvane
