#include "common/column_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace korvane {

namespace {

constexpr std::size_t huge = std::size_t{2} << 20;

constexpr std::size_t page = std::size_t{4} << 10;

// Blocks of at least kKeepFrom bytes freed lately, kept for the next columns
// of about their size: a call made batch after batch then writes into pages
// the system has already made ready, instead of new pages it zeroes one by
// one at their first write. At most kKept blocks and kKeptBytes in all, the
// oldest freed to make room for a newer one. An allocation that none fits
// frees the oldest too, so that blocks of sizes no longer asked for go one
// by one while the sizes a loop still asks for keep theirs: freeing them all
// there made one column of a new size cost every other column new pages.
// A call on several threads frees the six columns of each of its parts and
// keeps the six it returns, and kKept holds those of a call on a few
// threads: with 16, an edge search on two threads (18 columns) missed a
// block on every call.
constexpr std::size_t kKeepFrom = std::size_t{256} << 10;
constexpr std::size_t kKept = 64;
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

struct Kept {
    void* p;
    std::size_t bytes;
};

struct KeptBlocks {
    std::mutex lock;
    Kept blocks[kKept] = {};
    std::size_t n = 0, bytes = 0;
    // The bytes of every large block handed out and not yet freed: a block
    // may hold more than its column asked for (a kept block of a little
    // more, or the room a new block is made with), and it is kept for what
    // it holds.
    std::unordered_map<void*, std::size_t> live;
};

KeptBlocks& kept() {
    // Never destroyed: columns may be freed while the process exits.
    static KeptBlocks* k = [] {
        auto* made = new KeptBlocks;
        // Held across fork, so that the child's copy is never locked by a
        // thread it does not have.
        pthread_atfork([] { kept().lock.lock(); }, [] { kept().lock.unlock(); },
                       [] { kept().lock.unlock(); });
        return made;
    }();
    return *k;
}

// Takes kept block i out of the list, the order of the others kept (the
// lock held).
Kept take(KeptBlocks& k, std::size_t i) {
    const Kept taken = k.blocks[i];
    k.bytes -= taken.bytes;
    std::copy(k.blocks + i + 1, k.blocks + k.n, k.blocks + i);
    --k.n;
    return taken;
}

// Frees the oldest kept block (the lock held).
void free_oldest(KeptBlocks& k) { std::free(take(k, 0).p); }

// A kept block of `rounded` to 1.5 * `rounded` bytes, or null; with none,
// the oldest kept block is freed. `held` is set to the bytes the block holds.
void* reuse(std::size_t rounded, std::size_t& held) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    std::size_t best = k.n;
    for (std::size_t i = 0; i < k.n; ++i) {
        const std::size_t b = k.blocks[i].bytes;
        if (b >= rounded && b <= rounded + rounded / 2 &&
            (best == k.n || b < k.blocks[best].bytes)) {
            best = i;
        }
    }
    if (best == k.n) {
        if (k.n > 0) free_oldest(k);
        return nullptr;
    }
    const Kept taken = take(k, best);
    held = taken.bytes;
    return taken.p;
}

// Keeps the block, freeing the oldest ones to make room; false when it is
// larger than all the room there is.
bool keep(void* p, std::size_t rounded) {
    if (rounded > kKeptBytes) return false;
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    while (k.n == kKept || k.bytes + rounded > kKeptBytes) free_oldest(k);
    k.blocks[k.n++] = {p, rounded};
    k.bytes += rounded;
    return true;
}

// The bytes a block of `bytes` takes: whole huge pages from two of them on,
// whole pages below.
std::size_t rounded_up(std::size_t bytes) {
    const std::size_t unit = bytes >= 2 * huge ? huge : page;
    return (bytes + unit - 1) / unit * unit;
}

// Records a large block handed out; false when the record cannot be made.
bool handed_out(void* p, std::size_t held) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    try {
        k.live.emplace(p, held);
    } catch (...) {
        return false;
    }
    return true;
}

// The bytes a large block holds, forgotten; `asked` rounded when it was
// not recorded.
std::size_t taken_back(void* p, std::size_t asked) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    const auto it = k.live.find(p);
    if (it == k.live.end()) return rounded_up(asked);
    const std::size_t held = it->second;
    k.live.erase(it);
    return held;
}

}  // namespace

void* column_memory(std::size_t bytes) {
    void* p = nullptr;
    if (bytes >= kKeepFrom) {
        // No system gives this much; the room added below must not wrap.
        if (bytes > static_cast<std::size_t>(-1) / 4) throw std::bad_alloc();
        std::size_t held = 0;
        p = reuse(rounded_up(bytes), held);
        if (!p) {
            // A new block has an eighth more room than asked: the columns of
            // batch after batch vary a little in size, and a block kept from
            // one of them then serves the next even where it is larger.
            held = rounded_up(bytes + bytes / 8);
            if (bytes >= 2 * huge) {
                p = std::aligned_alloc(huge, held);
#ifdef MADV_HUGEPAGE
                if (p) madvise(p, held, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
            } else {
                p = std::aligned_alloc(page, held);
            }
        }
        if (p && !handed_out(p, held)) {
            std::free(p);
            p = nullptr;
        }
    } else {
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return p;
}

void free_column_memory(void* p, std::size_t bytes) noexcept {
    bool kept_it = false;
    if (p && bytes >= kKeepFrom) {
        try {
            kept_it = keep(p, taken_back(p, bytes));
        } catch (...) {
            kept_it = false;  // the lock failed: the block goes back to the system
        }
    }
    if (!kept_it) std::free(p);
}

}  // namespace korvane
