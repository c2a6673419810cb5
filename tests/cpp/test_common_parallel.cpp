// The thread runner: every item done once whatever the number of threads, the
// first failure rethrown only once every block has stopped, calls from inside
// a block and from several threads at once, and a child of fork that runs
// parallel work after its parent did.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "check.hpp"
#include "common/parallel.hpp"

#if defined(__SANITIZE_THREAD__)
#define UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif

using korvane::parallel_blocks;

namespace {

// Each item of [0, n) marked by the block that covers it; true when every
// item was marked once and every worker number was below the worker count.
bool covers_once(std::size_t n, unsigned threads) {
    std::vector<std::atomic<int>> seen(n);
    for (auto& s : seen) s.store(0);
    std::atomic<bool> good_worker{true};
    const std::size_t workers = korvane::worker_count(n, threads);
    parallel_blocks(n, threads, [&](std::size_t w, std::size_t begin, std::size_t end) {
        if (w >= workers || begin >= end || end > n) good_worker = false;
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    for (auto& s : seen) {
        if (s.load() != 1) return false;
    }
    return good_worker.load();
}

void test_every_item_once() {
    for (std::size_t n : {0, 1, 2, 7, 1000, 100000}) {
        for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
            CHECK(covers_once(n, threads));
        }
    }
}

// Calls that wake only some of the pool's workers, then more of them: a
// worker a call left asleep must still join the next call that asks for it
// (a lost wake-up would hang here). Calls back to back find workers still
// watching for work; after a pause longer than they watch, asleep.
void test_fewer_workers_then_more() {
    for (int round = 0; round < 200; ++round) {
        CHECK(covers_once(4096, 8));
        CHECK(covers_once(4096, 2));
        if (round % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CHECK(covers_once(4096, 5));
        if (round % 4 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Calls of two or three items on many threads, after a pause in which the
// workers fell asleep: the caller does every block before a worker wakes,
// and the call ends without the workers it released. A released worker
// must not run the finished call's work (whose state is gone), nor miss the
// next call that asks for it.
void test_call_done_before_workers_wake() {
    for (int round = 0; round < 100; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(round % 2 == 0 ? 300 : 0));
        for (std::size_t n : {2, 3}) CHECK(covers_once(n, 8));
        CHECK(covers_once(4096, 4));
    }
}

// The block holding item 0 throws at once; every other block waits for it,
// then throws too, well after it. The first is rethrown, and only once no
// block is still running.
void test_first_failure_after_all_stopped() {
    for (unsigned threads : {2u, 4u, 8u}) {
        std::atomic<int> running{0};
        std::atomic<bool> first{false};
        std::string what;
        try {
            parallel_blocks(64, threads, [&](std::size_t, std::size_t begin, std::size_t) {
                struct Count {
                    std::atomic<int>& n;
                    explicit Count(std::atomic<int>& c) : n(c) { ++n; }
                    ~Count() { --n; }
                } count(running);
                if (begin == 0) {
                    first = true;
                    throw std::runtime_error("first");
                }
                while (!first.load()) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                throw std::runtime_error("later");
            });
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        CHECK_EQ_STR(what, "first");
        CHECK(running.load() == 0);
        // The runner is whole again after a failure.
        CHECK(covers_once(5000, threads));
    }
}

// A block that runs parallel work of its own (the outer call holds the
// pool) and callers on several threads at once.
void test_nested_and_concurrent_calls() {
    std::atomic<std::uint64_t> total{0};
    parallel_blocks(8, 4, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            parallel_blocks(100, 3,
                            [&](std::size_t, std::size_t b, std::size_t e) { total += e - b; });
        }
    });
    CHECK(total.load() == 800);

    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                if (!covers_once(300, 3)) ++bad;
            }
        });
    }
    for (auto& t : callers) t.join();
    CHECK(bad.load() == 0);
}

// A child of fork, whose parent's pool has workers, runs parallel work of
// its own: it must neither wait for the parent's workers (which it has not)
// nor for locks they held.
void test_child_of_fork() {
#if (defined(__unix__) || defined(__APPLE__)) && !defined(UNDER_TSAN)
    CHECK(covers_once(10000, 4));
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);  // a hang ends the child, and so fails the check below
        const bool ok = covers_once(10000, 4) && covers_once(10000, 2);
        _exit(ok ? 0 : 1);
    }
    CHECK(child > 0);
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(covers_once(10000, 4));
#endif
}

}  // namespace

int main() {
    test_every_item_once();
    test_fewer_workers_then_more();
    test_call_done_before_workers_wake();
    test_first_failure_after_all_stopped();
    test_nested_and_concurrent_calls();
    test_child_of_fork();
    return check_status();
}
