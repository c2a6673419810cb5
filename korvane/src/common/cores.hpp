// The cores this process may run on, found once: the standard library's
// count reads a file under /sys on every call, which costs more than a small
// batch takes to decode, and it ignores the process's CPU affinity.
#pragma once

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace korvane {

inline unsigned available_cores() {
    static const unsigned cores = [] {
#if defined(__linux__)
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            const int n = CPU_COUNT(&set);
            if (n > 0) return static_cast<unsigned>(n);
        }
#endif
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return cores;
}

}  // namespace korvane
