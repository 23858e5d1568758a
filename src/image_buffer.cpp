// Memory for the archive image.
//
// The image is as large as the archive, often gigabytes, and every byte of
// it is written once by a read from the backup or a replacement file. How
// the memory is obtained decides much of the rebuild's time: fresh memory
// from malloc arrives in 4 KiB pages, each faulted in on first touch, and
// on a large image those faults cost several times the reads themselves.
// On Linux the image is therefore an anonymous mapping advised to use huge
// pages (2 MiB each) and populated in one call before it is filled, and it
// grows with mremap, which moves the page tables instead of copying the
// bytes. Elsewhere it is plain malloc/realloc. Neither zero-fills memory
// that is about to be written over.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "file_io.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vfs {

namespace {

// The image is built whole in memory: say how much it needed when there is
// not enough.
[[noreturn]] void throw_out_of_memory(size_t capacity) {
    throw std::runtime_error("out of memory: the new archive image needs " + std::to_string(capacity) +
                             " bytes of memory");
}

#if defined(__linux__)

constexpr size_t huge_page_size = size_t(2) << 20;

size_t round_up(size_t n, size_t to) {
    if (n > SIZE_MAX - (to - 1)) throw std::bad_alloc();
    return (n + to - 1) / to * to;
}

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Length of the mapping that holds `capacity` bytes: whole huge pages once
// the image is as large as one, so that its last part can use one too.
size_t mapping_length(size_t capacity) {
    return round_up(capacity, capacity >= huge_page_size ? huge_page_size : page_size());
}

void release(image_buffer& image) {
    if (image.data != nullptr) ::munmap(image.data, image.capacity);
}

// Gives the image a mapping of at least `capacity` bytes, keeping its
// content, and faults in the pages up to byte `populate_to` at once.
void set_capacity(image_buffer& image, size_t capacity, size_t populate_to) {
    const size_t length = mapping_length(capacity);
    void* p = image.data == nullptr
                  ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : ::mremap(image.data, image.capacity, length, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw_out_of_memory(length);
    image.data = static_cast<std::byte*>(p);
    image.capacity = length;
    // Both calls only advise: an older kernel without them, or one with
    // huge pages switched off, gives the same image, filled more slowly.
    if (length >= huge_page_size) ::madvise(p, length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    const size_t from = image.size / page_size() * page_size();
    const size_t to = std::min(round_up(populate_to, page_size()), length);
    if (to > from) ::madvise(image.data + from, to - from, MADV_POPULATE_WRITE);
#else
    (void)populate_to;
#endif
}

#else

void release(image_buffer& image) { std::free(image.data); }

void set_capacity(image_buffer& image, size_t capacity, size_t /*populate_to*/) {
    void* grown = std::realloc(image.data, capacity);
    if (grown == nullptr) throw_out_of_memory(capacity);
    image.data = static_cast<std::byte*>(grown);
    image.capacity = capacity;
}

#endif

}  // namespace

image_buffer::image_buffer(image_buffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

image_buffer& image_buffer::operator=(image_buffer&& other) noexcept {
    if (this != &other) {
        release(*this);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

image_buffer::~image_buffer() { release(*this); }

// A reservation is the caller's estimate of what it will write, so all of
// it is faulted in now.
void reserve_image(image_buffer& image, size_t capacity) {
    if (capacity > image.capacity) set_capacity(image, capacity, capacity);
}

// Growing past the reservation adds an eighth at a time, so that appending
// many pieces costs few remaps; only what is needed now is faulted in, the
// rest of the room stays untouched until it is written.
std::byte* grow_image(image_buffer& image, size_t n) {
    if (n > SIZE_MAX - image.size) throw std::bad_alloc();
    const size_t needed = image.size + n;
    if (needed > image.capacity)
        set_capacity(image, std::max(needed, image.capacity + image.capacity / 8), needed);
    std::byte* tail = image.data + image.size;
    image.size = needed;
    return tail;
}

void append_zeros(image_buffer& image, size_t n) {
    if (n != 0) std::memset(grow_image(image, n), 0, n);
}

}  // namespace vfs
