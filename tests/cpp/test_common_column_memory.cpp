// Column memory: a freed large block serves the next column of about its size
// and never one larger than it holds (every byte is written, for the address
// sanitizer), a column of a new size frees only the oldest kept block, blocks
// go and come on many threads at once, and a child of fork allocates while
// its parent keeps blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "check.hpp"
#include "common/column_memory.hpp"

using korvane::column_memory;
using korvane::free_column_memory;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Writes every byte, so that a block shorter than asked shows under the
// address sanitizer.
void* filled(std::size_t bytes) {
    void* p = column_memory(bytes);
    std::memset(p, 0x5a, bytes);
    return p;
}

void test_reuse_by_size() {
    void* a = filled(5 * MiB);
    free_column_memory(a, 5 * MiB);
    void* b = filled(5 * MiB + 100);  // the same whole huge pages
    CHECK(b == a);
    free_column_memory(b, 5 * MiB + 100);
    // Larger than the kept block holds, and much smaller: blocks that hold
    // what was asked (every byte is written).
    void* c = filled(9 * MiB);
    free_column_memory(c, 9 * MiB);
    void* d = filled(3 * MiB);
    void* e = filled(9 * MiB + 1);
    free_column_memory(d, 3 * MiB);
    free_column_memory(e, 9 * MiB + 1);
    // Small blocks are the system's.
    void* f = filled(1000);
    free_column_memory(f, 1000);
}

// A column of a new size frees one kept block, the oldest, and leaves the
// others for the sizes still asked for: the block kept last comes back with
// what was written into it.
void test_new_size_frees_the_oldest() {
    void* older = filled(5 * MiB);
    void* newer = filled(12 * MiB);
    std::memset(newer, 0x3c, 12 * MiB);
    free_column_memory(older, 5 * MiB);
    free_column_memory(newer, 12 * MiB);
    void* other = filled(40 * MiB);  // fits neither
    void* again = column_memory(12 * MiB);
    CHECK(again == newer);
    const auto* bytes = static_cast<const unsigned char*>(again);
    CHECK(bytes[0] == 0x3c && bytes[12 * MiB - 1] == 0x3c);
    free_column_memory(again, 12 * MiB);
    free_column_memory(other, 40 * MiB);
}

void test_many_threads() {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::mt19937 rng(t);
            std::vector<std::pair<void*, std::size_t>> held;
            for (int i = 0; i < 300; ++i) {
                const std::size_t bytes = (std::size_t{1} << 18) + rng() % (6 * MiB);
                void* p = column_memory(bytes);
                static_cast<unsigned char*>(p)[0] = 1;
                static_cast<unsigned char*>(p)[bytes - 1] = 1;
                held.emplace_back(p, bytes);
                if (held.size() > 3 || rng() % 2) {
                    free_column_memory(held.front().first, held.front().second);
                    held.erase(held.begin());
                }
            }
            for (auto& h : held) free_column_memory(h.first, h.second);
        });
    }
    for (auto& th : threads) th.join();
}

void test_child_of_fork() {
#if defined(__unix__) || defined(__APPLE__)
    void* kept = filled(6 * MiB);
    free_column_memory(kept, 6 * MiB);
    const pid_t child = fork();
    if (child == 0) {
        void* p = column_memory(6 * MiB);
        std::memset(p, 1, 6 * MiB);
        free_column_memory(p, 6 * MiB);
        void* q = column_memory(20 * MiB);
        std::memset(q, 1, 20 * MiB);
        free_column_memory(q, 20 * MiB);
        _exit(0);
    }
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

}  // namespace

int main() {
    test_reuse_by_size();
    test_new_size_frees_the_oldest();
    test_many_threads();
    test_child_of_fork();
    return check_status();
}
