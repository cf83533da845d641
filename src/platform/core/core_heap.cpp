#include "core/core_heap.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/core_string.h"

namespace {

// Sits before every block; its size keeps the block aligned for any object.
struct alignas(alignof(std::max_align_t)) Block_header {
    Core_heap* heap;
    Block_header* prev;  // links used by collecting heaps only
    Block_header* next;
    uint32_t magic;
};

constexpr uint32_t LIVE_MAGIC = 0xC0DEB10Cu;
constexpr uint32_t DEAD_MAGIC = 0xDEADB10Cu;

Block_header* header_of(void const* p) {
    return const_cast<Block_header*>(static_cast<Block_header const*>(p) - 1);
}

}  // namespace

Core_heap::Core_heap(char const* name) : name_(name ? name : "") {}

Core_heap::~Core_heap() = default;

void Core_heap::name(char const* text) {
    name_ = text ? text : "";
}

void Core_heap::name(Core_rstr const& text) {
    name_ = text.to_string();
}

void* Core_heap::allocate(std::size_t size) {
    if (size > SIZE_MAX - sizeof(Block_header)) {
        std::abort();  // no sane caller asks for this; fail loudly rather than wrap
    }
    void* raw = std::malloc(sizeof(Block_header) + size);
    if (!raw) {
        std::abort();
    }
    auto* h = static_cast<Block_header*>(raw);
    h->heap = this;
    h->prev = nullptr;
    h->next = nullptr;
    h->magic = LIVE_MAGIC;
    ++live_blocks_;
    on_allocate(h);
    return h + 1;
}

void Core_heap::release(void* block) {
    if (!block) {
        return;
    }
    Block_header* h = header_of(block);
    on_release(h);
    --live_blocks_;
    h->magic = DEAD_MAGIC;
    std::free(h);
}

void Core_heap::on_allocate(void*) {}

void Core_heap::on_release(void*) {}

namespace {

// The process-wide heaps are never destroyed, so blocks freed by other
// objects' static destructors at exit still find their heap.
template <int Which>
Core_heap* immortal_heap(char const* name) {
    alignas(Core_heap) static unsigned char storage[sizeof(Core_heap)];
    static Core_heap* heap = ::new (storage) Core_heap(name);
    return heap;
}

}  // namespace

Core_heap* Core_heap::global_heap() {
    return immortal_heap<0>("global heap");
}

Core_heap* Core_heap::misc_heap() {
    return immortal_heap<1>("misc heap");
}

Core_cheap::Core_cheap(char const* name) : Core_heap(name) {}

Core_cheap::~Core_cheap() {
    clear();
}

void Core_cheap::on_allocate(void* header) {
    auto* h = static_cast<Block_header*>(header);
    auto* first = static_cast<Block_header*>(first_);
    h->next = first;
    if (first) {
        first->prev = h;
    }
    first_ = h;
}

void Core_cheap::on_release(void* header) {
    auto* h = static_cast<Block_header*>(header);
    if (h->prev) {
        h->prev->next = h->next;
    } else {
        first_ = h->next;
    }
    if (h->next) {
        h->next->prev = h->prev;
    }
}

void Core_cheap::clear() {
    while (first_) {
        release(static_cast<Block_header*>(first_) + 1);
    }
}

void* qel_new(std::size_t size) {
    return Core_heap::global_heap()->allocate(size);
}

void* qel_new(std::size_t size, Core_heap* heap) {
    return (heap ? heap : Core_heap::global_heap())->allocate(size);
}

void qel_delete(void* p) {
    if (!p) {
        return;
    }
    Block_header* h = header_of(p);
    if (h->magic != LIVE_MAGIC) {
        std::abort();  // a double free or a foreign pointer: stop before corrupting memory
    }
    h->heap->release(p);
}

Core_heap* qel_heap_of(void const* p) {
    return p ? header_of(p)->heap : nullptr;
}
