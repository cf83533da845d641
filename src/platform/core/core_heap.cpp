#include "chd/core/core_heap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "chd/core/core_string.h"

namespace {

// Sits before every block; its size keeps the block aligned for any object. The magic ends the
// header, where a pooled block's prefix has it too (Pool_prefix).
struct alignas(alignof(std::max_align_t)) Block_header {
    Block_header* prev;  // links used by collecting heaps only
    Block_header* next;
    Core_heap* heap;
    uint32_t spare;
    uint32_t magic;
};

constexpr uint32_t LIVE_MAGIC = 0xC0DEB10Cu;
constexpr uint32_t DEAD_MAGIC = 0xDEADB10Cu;
constexpr uint32_t POOLED_MAGIC = 0xC0DEB00Cu;
constexpr uint32_t POOLED_DEAD_MAGIC = 0xDEADB00Cu;

// Sits before every pooled block: the block's distance from its chunk and the magic, in the
// places of a header's last two fields. The chunk names the heap.
struct Pool_prefix {
    uint32_t offset;
    uint32_t magic;
};

static_assert(sizeof(Block_header) - offsetof(Block_header, spare) == sizeof(Pool_prefix),
              "a pooled prefix ends as a header ends");
static_assert(sizeof(Block_header) - offsetof(Block_header, magic) ==
                  sizeof(Pool_prefix) - offsetof(Pool_prefix, magic),
              "the magic is the last field of both");

uint32_t magic_before(void const* p) {
    uint32_t const* m = static_cast<uint32_t const*>(p) - 1;
    return *m;
}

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
    uint32_t const magic = magic_before(p);
    if (magic == POOLED_MAGIC) {
        Core_pool::release(p);
        return;
    }
    Block_header* h = header_of(p);
    if (magic != LIVE_MAGIC) {
        std::abort();  // a double free or a foreign pointer: stop before corrupting memory
    }
    h->heap->release(p);
}

// A chunk: this header, then slots of slot bytes from first on (a prefix and its block).
struct alignas(alignof(std::max_align_t)) Core_pool::Chunk {
    Core_pool* pool;  // null once the pool is gone (first: Core_pool::holds reads it)
    Core_heap* heap;  // the heap the chunk is a block of
    Chunk* prev;
    Chunk* next;
    void* free;  // the free blocks, newest first (each holds the next)
    long used;
    long fresh;         // slots not yet handed out, at the end of the chunk
    std::size_t slot;   // the pool's slot size, for a chunk that outlives its pool
    std::size_t first;  // where the first slot starts
    long slots;
};

namespace {

std::size_t round_up(std::size_t n, std::size_t a) {
    return (n + a - 1) / a * a;
}

Core_pool::Chunk* chunk_of(void const* block) {
    auto const* prefix = static_cast<Pool_prefix const*>(block) - 1;
    return reinterpret_cast<Core_pool::Chunk*>(
        const_cast<char*>(reinterpret_cast<char const*>(prefix) - prefix->offset));
}

// Freed blocks are poisoned for the address sanitizer, so a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define CORE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_POOL_ASAN 1
#endif
#endif

#ifdef CORE_POOL_ASAN
extern "C" void __asan_poison_memory_region(void const volatile*, std::size_t);
extern "C" void __asan_unpoison_memory_region(void const volatile*, std::size_t);
void poison(void* p, std::size_t n) { __asan_poison_memory_region(p, n); }
void unpoison(void* p, std::size_t n) { __asan_unpoison_memory_region(p, n); }
#else
void poison(void*, std::size_t) {}
void unpoison(void*, std::size_t) {}
#endif

constexpr std::size_t CHUNK_BYTES = 4096;

// The slots of chunk c, for poisoning.
void* slots_of(Core_pool::Chunk* c) {
    return reinterpret_cast<char*>(c) + c->first;
}
std::size_t slot_bytes(Core_pool::Chunk const* c) {
    return c->slot * static_cast<std::size_t>(c->slots);
}

}  // namespace

// What Core_pool::holds reads without the definitions.
static_assert(offsetof(Core_pool::Chunk, pool) == 0, "a chunk starts with its pool");
static_assert(sizeof(Pool_prefix) == Core_pool::BLOCK_PREFIX && offsetof(Pool_prefix, offset) == 0,
              "a block's prefix starts with its distance from its chunk");

void const* Core_pool::owner_of(void const* block) {
    Core_pool const* pool = chunk_of(block)->pool;
    return pool != nullptr ? pool->owner_ : nullptr;
}

Core_heap* qel_heap_of(void const* p) {
    if (!p) {
        return nullptr;
    }
    if (magic_before(p) == POOLED_MAGIC) {
        return chunk_of(p)->heap;
    }
    return header_of(p)->heap;
}

Core_pool::Core_pool(std::size_t size, std::size_t align) {
    std::size_t const max = alignof(std::max_align_t);
    // A power of two from the prefix's alignment up to any object's.
    std::size_t a = alignof(Pool_prefix);
    while (a < align && a < max) a *= 2;
    align_ = a;
    // A block holds the link to the next free block once freed.
    std::size_t const body = size < sizeof(void*) ? sizeof(void*) : size;
    // A slot's distance from its chunk is kept in 32 bits: chunks of eight such blocks must fit.
    if (body > (UINT32_MAX >> 4))
        std::abort();
    slot_ = round_up(sizeof(Pool_prefix) + body, align_);
    // The first block aligned: its prefix starts that much before it.
    first_slot_ = round_up(sizeof(Chunk) + sizeof(Pool_prefix), align_) - sizeof(Pool_prefix);
    long const fit = static_cast<long>((CHUNK_BYTES - first_slot_) / slot_);
    per_chunk_ = fit < 8 ? 8 : fit;
}

Core_pool::~Core_pool() {
    Chunk* c = first_;
    while (c != nullptr) {
        Chunk* next = c->next;
        if (c->used == 0) {
            unpoison(slots_of(c), slot_bytes(c));
            qel_delete(c);
        } else {
            c->pool = nullptr;
            c->prev = c->next = nullptr;
        }
        c = next;
    }
    first_ = last_ = nullptr;
}

void Core_pool::trim() {
    for (Chunk* c = first_; c != nullptr;) {
        Chunk* next = c->next;
        if (c->used == 0) {
            unlink(c);
            unpoison(slots_of(c), slot_bytes(c));
            qel_delete(c);
        }
        c = next;
    }
}

void Core_pool::link_front(Chunk* c) {
    c->prev = nullptr;
    c->next = first_;
    if (first_ != nullptr)
        first_->prev = c;
    first_ = c;
    if (last_ == nullptr)
        last_ = c;
}

void Core_pool::link_back(Chunk* c) {
    c->next = nullptr;
    c->prev = last_;
    if (last_ != nullptr)
        last_->next = c;
    last_ = c;
    if (first_ == nullptr)
        first_ = c;
}

void Core_pool::unlink(Chunk* c) {
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        first_ = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    else
        last_ = c->prev;
    c->prev = c->next = nullptr;
}

void* Core_pool::allocate(Core_heap* heap) {
    if (heap_ == nullptr)
        heap_ = heap != nullptr ? heap : Core_heap::global_heap();
    Chunk* c = first_;
    if (c == nullptr || (c->free == nullptr && c->fresh == 0)) {
        std::size_t const bytes = first_slot_ + slot_ * static_cast<std::size_t>(per_chunk_);
        c = static_cast<Chunk*>(qel_new(bytes, heap_));
        c->pool = this;
        c->heap = heap_;
        c->free = nullptr;
        c->used = 0;
        c->fresh = per_chunk_;
        c->slot = slot_;
        c->first = first_slot_;
        c->slots = per_chunk_;
        poison(slots_of(c), slot_bytes(c));
        link_front(c);
    }
    char* block;
    if (c->free != nullptr) {
        block = static_cast<char*>(c->free);
        unpoison(block - sizeof(Pool_prefix), slot_);
        c->free = *reinterpret_cast<void**>(block);
    } else {
        // Fresh slots in address order, so blocks taken one after another lie side by side.
        long const index = per_chunk_ - c->fresh;
        char* slot = reinterpret_cast<char*>(c) + first_slot_ + slot_ * static_cast<std::size_t>(index);
        unpoison(slot, slot_);
        block = slot + sizeof(Pool_prefix);
        --c->fresh;
    }
    auto* prefix = reinterpret_cast<Pool_prefix*>(block) - 1;
    prefix->offset = static_cast<uint32_t>(reinterpret_cast<char*>(prefix) - reinterpret_cast<char*>(c));
    prefix->magic = POOLED_MAGIC;
    ++c->used;
    ++live_;
    if (c->free == nullptr && c->fresh == 0 && c != last_) {
        unlink(c);
        link_back(c);  // full chunks go behind the ones with room
    }
    return block;
}

void Core_pool::release(void* block) {
    auto* prefix = static_cast<Pool_prefix*>(block) - 1;
    Chunk* c = chunk_of(block);
    prefix->magic = POOLED_DEAD_MAGIC;
    *static_cast<void**>(block) = c->free;
    c->free = block;
    --c->used;
    poison(block, c->slot - sizeof(Pool_prefix));
    if (c->pool != nullptr) {
        c->pool->take_back(c);
        return;
    }
    if (c->used == 0) {
        unpoison(slots_of(c), slot_bytes(c));
        qel_delete(c);
    }
}

void Core_pool::take_back(Chunk* c) {
    --live_;
    if (c->used == 0 && live_ == 0) {
        // The last block left: every chunk but this one goes back to the heap. Until then
        // emptied chunks are kept for reuse, so that clients leaving and joining in any
        // order do not make the pool give back and take chunks again and again.
        for (Chunk* o = first_; o != nullptr;) {
            Chunk* next = o->next;
            if (o != c) {
                unlink(o);
                unpoison(slots_of(o), slot_bytes(o));
                qel_delete(o);
            }
            o = next;
        }
        return;
    }
    if (c != first_) {
        unlink(c);
        link_front(c);  // it has room now
    }
}
