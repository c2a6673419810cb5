/*
 * Asks the kernel, through madvise, to back output memory with writable pages from one background
 * thread while another thread fills it. PrefaultThread::start ends an earlier run, checks that the
 * advice works, then launches a thread that owns the list of regions and walks it slice by slice
 * through populate. Stopping raises the shared flag and joins, so the memory must stay mapped
 * until then. Failures end the run silently, since the writer can fault its pages in itself.
 */
#include "common/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace korvane {

namespace {

// Bytes populated between looks at the stop flag.
constexpr std::size_t slice_bytes = std::size_t{4} << 20;

std::size_t page_size() {
    static const std::size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// Widens the range outward to whole pages, because madvise wants a page-aligned start. With
// 4096-byte pages, 5000 bytes at address 4100 become 4096 to 12288.
bool populate(std::uintptr_t begin, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const std::size_t page = page_size();
    const std::uintptr_t from = begin / page * page;
    const std::uintptr_t to = (begin + bytes + page - 1) / page * page;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned start of the caller's block
    return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
#else
    (void)begin;
    (void)bytes;
    return false;
#endif
}

}  // namespace

bool can_prefault() {
#ifdef MADV_POPULATE_WRITE
    // Kernels before 5.14 refuse the advice with EINVAL.
    static const bool works = [] {
        void* p = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (p == MAP_FAILED) return false;
        const bool ok = ::madvise(p, page_size(), MADV_POPULATE_WRITE) == 0;
        ::munmap(p, page_size());
        return ok;
    }();
    return works;
#else
    return false;
#endif
}

void PrefaultThread::start(std::vector<Region> regions, const std::atomic<double>* written) {
    stop();
    if (!can_prefault()) return;
    std::size_t total = 0;
    for (const Region& r : regions) total += r.bytes;
    if (total == 0) return;
    // Cleared before the thread exists: an earlier stop may have left it set, and the new run
    // would quit at once.
    stop_.store(false);
    try {
        thread_ = std::thread([this, regions = std::move(regions), total, written] {
            const std::size_t steps = std::max<std::size_t>(1, total / slice_bytes);
            for (std::size_t s = 0; s < steps; ++s) {
                if (written) {
                    // The slice after the writer's, at the nearest.
                    const double at = written->load(std::memory_order_relaxed);
                    // With 10 steps and a share of 0.25, 2.5 truncates to 2 and ahead is 3.
                    const auto ahead =
                        static_cast<std::size_t>(at * static_cast<double>(steps)) + 1;
                    if (ahead >= steps) return;
                    s = std::max(s, ahead);
                }
                for (const Region& r : regions) {
                    if (stop_.load(std::memory_order_relaxed)) return;
                    const std::size_t from = r.bytes / steps * s;
                    // The last slice takes the remainder of the division, so a region with fewer
                    // bytes than steps is populated whole there.
                    const std::size_t to = s + 1 == steps ? r.bytes : r.bytes / steps * (s + 1);
                    if (to > from &&
                        !populate(reinterpret_cast<std::uintptr_t>(r.begin) + from, to - from)) {
                        return;
                    }
                }
            }
        });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
        // No thread to be had: the writer faults its pages in itself.
    }
}

void PrefaultThread::stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
}

}  // namespace korvane
