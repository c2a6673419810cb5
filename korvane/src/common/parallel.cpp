// The pool of workers behind parallel_blocks (see common/parallel.hpp).
#include "common/parallel.hpp"

#include <atomic>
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
class Pool {
public:
    explicit Pool(std::size_t most) : most_(most) {}

    bool start(std::size_t helpers, PoolTask task) {
        if (helpers > most_ || !busy_.try_lock()) return false;
        std::unique_lock<std::mutex> lock(state_);
        while (started_ < helpers) {
            try {
                wake_.push_back(std::make_unique<std::condition_variable>());
                std::thread(&Pool::loop, this, started_, generation_).detach();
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
        left_ = helpers;
        ++generation_;
        lock.unlock();
        for (std::size_t w = 0; w < helpers; ++w) wake_[w]->notify_one();
        return true;
    }

    void wait() {
        {
            std::unique_lock<std::mutex> lock(state_);
            done_.wait(lock, [this] { return left_ == 0; });
        }
        busy_.unlock();
    }

private:
    void loop(std::size_t id, std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(state_);
        // The condition itself never moves (wake_ holds pointers to them).
        std::condition_variable& wake = *wake_[id];
        for (;;) {
            // A call that does not ask for this worker is skipped; the call
            // that does cannot end (and no later one start) before it joins.
            wake.wait(lock, [&] { return generation_ != seen && id < helpers_; });
            seen = generation_;
            const PoolTask task = task_;
            lock.unlock();
            task.call(task.data, id + 1);
            lock.lock();
            if (--left_ == 0) done_.notify_one();
        }
    }

    const std::size_t most_;
    std::mutex busy_;
    std::mutex state_;  // guards everything below
    std::vector<std::unique_ptr<std::condition_variable>> wake_;  // one per worker
    std::condition_variable done_;
    std::size_t started_ = 0;
    PoolTask task_{nullptr, nullptr};
    std::size_t helpers_ = 0;
    std::size_t left_ = 0;
    std::uint64_t generation_ = 0;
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
