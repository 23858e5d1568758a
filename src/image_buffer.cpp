// Memory for the archive image.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "file_io.h"

namespace vfs {

image_buffer::image_buffer(image_buffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

image_buffer& image_buffer::operator=(image_buffer&& other) noexcept {
    if (this != &other) {
        std::free(data);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

image_buffer::~image_buffer() { std::free(data); }

void reserve_image(image_buffer& image, size_t capacity) {
    if (capacity <= image.capacity) return;
    void* grown = std::realloc(image.data, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    image.data = static_cast<std::byte*>(grown);
    image.capacity = capacity;
}

std::byte* grow_image(image_buffer& image, size_t n) {
    if (n > SIZE_MAX - image.size) throw std::bad_alloc();
    const size_t needed = image.size + n;
    if (needed > image.capacity) reserve_image(image, std::max(needed, image.capacity + image.capacity / 8));
    std::byte* tail = image.data + image.size;
    image.size = needed;
    return tail;
}

void append_zeros(image_buffer& image, size_t n) {
    if (n != 0) std::memset(grow_image(image, n), 0, n);
}

}  // namespace vfs
