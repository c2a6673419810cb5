// Checks of the C++ tests: a failed check prints its place and its condition
// and is counted; main() ends with `return check_status();`, non-zero when
// any check failed.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace check_detail {

inline int& failures() {
    static int count = 0;
    return count;
}

inline int fail() { return ++failures(); }

}  // namespace check_detail

// Runs f and returns the message of the exception of type E it throws ("" if none).
template <class E, class F>
std::string thrown(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// The same values in the same order, whatever the containers' allocators
// (the index keeps its columns in column memory).
template <class A, class B>
bool same_values(const A& a, const B& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            check_detail::fail();                                                         \
        }                                                                                 \
    } while (0)

// Compares two strings and prints both when they differ.
#define CHECK_EQ_STR(got, want)                                                          \
    do {                                                                                 \
        const std::string g_ = (got), w_ = (want);                                       \
        if (g_ != w_) {                                                                  \
            std::fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, __LINE__, \
                         g_.c_str(), w_.c_str());                                        \
            check_detail::fail();                                                        \
        }                                                                                \
    } while (0)

inline int check_status() {
    const int n = check_detail::failures();
    if (n) std::fprintf(stderr, "%d check(s) failed\n", n);
    return n ? 1 : 0;
}
