// Heaps of the foundation layer.
//
// Every block handed out by a heap carries a small header naming the heap it
// came from, so one call, qel_delete(p), frees a block whatever heap it was
// allocated on. A plain Core_heap hands blocks to the C allocator and gets them
// back one by one. A Core_cheap ("collecting heap") also keeps every block it
// handed out on an intrusive list: clear() and its destructor release all of
// them at once, and blocks freed earlier with qel_delete leave the list.
//
// Ownership: a heap does not own the objects built in its blocks (no
// destructor runs on clear); whoever allocates a block owns it until it is
// freed or its Core_cheap is cleared. A heap must outlive every block still
// allocated on it. The global heap and the misc heap are process-wide objects
// that are never destroyed (they hold no memory of their own), so blocks can
// be freed on them even from static destructors at exit.
#ifndef CORE_CORE_HEAP_H
#define CORE_CORE_HEAP_H

#include "chd/core/core_export.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class Core_rstr;
class Core_heap;

// A block of size bytes on the global heap / on heap (null means the global
// heap). Never null.
CHD_CORE_EXPORT void* qel_new(std::size_t size);
CHD_CORE_EXPORT void* qel_new(std::size_t size, Core_heap* heap);
// Frees a block from qel_new or Core_heap::allocate; null is ignored. A block
// whose Core_cheap was cleared must not be freed again.
CHD_CORE_EXPORT void qel_delete(void* p);
// The heap a live block came from (null for null).
CHD_CORE_EXPORT Core_heap* qel_heap_of(void const* p);

// Class-level allocation operators on the foundation heaps, for classes that
// are built with `new` or `new (heap)`: plain new uses the global heap; both
// deletes free with qel_delete whatever heap was used.
#define CORE_HEAP_OPERATORS                                          \
    static void* operator new(std::size_t size) {                    \
        return qel_new(size);                                        \
    }                                                                \
    static void* operator new[](std::size_t size) {                  \
        return qel_new(size);                                        \
    }                                                                \
    static void* operator new(std::size_t size, Core_heap* heap) {   \
        return qel_new(size, heap);                                  \
    }                                                                \
    static void* operator new[](std::size_t size, Core_heap* heap) { \
        return qel_new(size, heap);                                  \
    }                                                                \
    static void operator delete(void* p) {                           \
        qel_delete(p);                                               \
    }                                                                \
    static void operator delete[](void* p) {                         \
        qel_delete(p);                                               \
    }                                                                \
    static void operator delete(void* p, Core_heap*) {               \
        qel_delete(p);                                               \
    }                                                                \
    static void operator delete[](void* p, Core_heap*) {             \
        qel_delete(p);                                               \
    }

class CHD_CORE_EXPORT Core_heap {
  public:
    explicit Core_heap(char const* name = "");
    virtual ~Core_heap();
    Core_heap(Core_heap const&) = delete;
    Core_heap& operator=(Core_heap const&) = delete;
    CORE_HEAP_OPERATORS

    // A block of at least size bytes (size 0 gives a valid unique block),
    // aligned for any object; freed with qel_delete. Never null: running out of
    // memory ends the process, as the C++ runtime would.
    void* allocate(std::size_t size);

    char const* name() const { return name_.c_str(); }
    void name(char const* text);  // renames the heap; null means ""
    void name(Core_rstr const& text);

    // Blocks currently allocated on this heap and not yet freed (for tests).
    long live_blocks() const { return live_blocks_; }

    // The heap behind qel_new(size) and every "default heap" argument.
    static Core_heap* global_heap();
    static Core_heap* default_heap() { return global_heap(); }
    // A second process-wide heap named "misc heap", for small shared strings.
    static Core_heap* misc_heap();

    // Frees one block of this heap (what qel_delete calls); prefer qel_delete.
    void release(void* block);

  protected:
    // Hooks for heaps that track their blocks; called with the block's header.
    virtual void on_allocate(void* header);
    virtual void on_release(void* header);

  private:
    std::string name_;
    long live_blocks_ = 0;
};

// Blocks of one size carved from chunks, each chunk a block of a heap: no header and no C
// allocator overhead per block, and blocks allocated one after the other lie side by side. A
// pooled block is freed with qel_delete like any other and qel_heap_of names the chunks' heap,
// so the objects built in it need not know where they live. Freed blocks are reused before a
// new chunk is taken. Chunks that empty are kept for reuse until the pool's last block is freed,
// which gives back every chunk but one (as a vector keeps its capacity, but no longer than
// it has elements). Blocks are aligned as asked.
//
// Ownership: the pool owns its chunks. Destroying it gives back every empty chunk; a chunk
// still holding blocks is left to them and given back with its last block. The chunks' heap
// must outlive every block of the pool.
class CHD_CORE_EXPORT Core_pool {
  public:
    // Blocks of size bytes aligned to align (a power of two; at most, and by default, what any
    // object needs; at least 4).
    explicit Core_pool(std::size_t size, std::size_t align = alignof(std::max_align_t));
    ~Core_pool();
    Core_pool(Core_pool const&) = delete;
    Core_pool& operator=(Core_pool const&) = delete;

    // A block of the pool's size whose chunk lives on heap (null: the global heap). All blocks
    // of a pool share the heap of its first chunk. Never null.
    void* allocate(Core_heap* heap);

    // Gives every chunk that holds no live block back to its heap; the pool stays usable (a pool
    // kept for the whole process trims itself at exit, so that memory checkers see no chunk
    // left behind).
    void trim();

    // What the pool's user names as the owner of its blocks (null until set), so that a block
    // leads to it without keeping a pointer of its own.
    void set_owner(void const* owner) { owner_ = owner; }
    // The owner of the pool that handed out block (a block of a pool still there), or null once
    // the pool is gone.
    static void const* owner_of(void const* block);
    // Whether block (a live block of some pool) was handed out by this pool. Inline, for a caller
    // that asks it of many blocks: a block's prefix starts with its distance from its chunk,
    // whose first field is the chunk's pool.
    bool holds(void const* block) const {
        auto const* prefix = static_cast<unsigned char const*>(block) - BLOCK_PREFIX;
        std::uint32_t offset;
        std::memcpy(&offset, prefix, sizeof offset);
        Core_pool const* pool;
        std::memcpy(&pool, prefix - offset, sizeof pool);
        return pool == this;
    }
    // The bytes before each block (the distance from its chunk and a magic number).
    static constexpr std::size_t BLOCK_PREFIX = 8;

    struct Chunk;  // the pool's inner working (named by the allocator's helpers)

  private:
    friend void qel_delete(void* p);
    static void release(void* block);
    void take_back(Chunk* chunk);
    void link_front(Chunk* chunk);
    void link_back(Chunk* chunk);
    void unlink(Chunk* chunk);

    std::size_t align_;
    std::size_t slot_;  // a block and the small prefix that names its chunk
    std::size_t first_slot_;
    long per_chunk_;
    Core_heap* heap_ = nullptr;
    // Chunks with a free block come before the full ones.
    Chunk* first_ = nullptr;
    Chunk* last_ = nullptr;
    long live_ = 0;  // blocks handed out and not yet freed
    void const* owner_ = nullptr;
};

// A heap that keeps all it allocated; clear() releases all of it at once.
class CHD_CORE_EXPORT Core_cheap : public Core_heap {
  public:
    explicit Core_cheap(char const* name = "");
    ~Core_cheap() override;  // releases every block still held

    void clear();  // frees every block still held; the heap stays usable

    CORE_HEAP_OPERATORS

  protected:
    void on_allocate(void* header) override;
    void on_release(void* header) override;

  private:
    void* first_ = nullptr;  // newest block header; links run to the oldest
};

#endif
