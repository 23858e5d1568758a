// Memory for the large tables of an archive's records (a million records
// take about 100 MiB), which are filled right after they are reserved.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vfs {

// Asks the system to back the whole pages inside [p, p + bytes) with huge
// pages where it can: filling 100 MiB page by page costs 25,000 page
// faults of 4 KiB, which take more time than all the work on the records.
// Only advice: where the system does not follow it, nothing changes.
inline void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t begin = (at + huge - 1) & ~(huge - 1);
    const uintptr_t end = (at + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(static_cast<char*>(p) + (begin - at), end - begin, MADV_HUGEPAGE);
#endif
}

// Asks for the memory at p to be brought near, without waiting for it: a
// pass in group order reads records far apart, and asks for those a few
// steps ahead so that the memory's latency is not paid record by record.
inline void prefetch([[maybe_unused]] const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#endif
}

// Reserves room for n items of an empty vector and advises huge pages for it.
template <class T>
void reserve_large(std::vector<T>& v, size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// Makes room for `more` items after those that v holds: while v is empty,
// for those alone; once items are in (and have passed their checks), for
// all `most` that a header claims and the file can hold, in one step. A
// claim that its first items already refute takes no memory for the rest.
template <class T>
void make_room(std::vector<T>& v, size_t more, size_t most) {
    if (v.capacity() - v.size() >= more) return;
    v.reserve(v.empty() ? more : std::max(v.size() + more, most));
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// A vector of n items, with huge pages advised before it is filled.
template <class T>
std::vector<T> large_vector(size_t n) {
    std::vector<T> v;
    reserve_large(v, n);
    v.resize(n);
    return v;
}

}  // namespace vfs
