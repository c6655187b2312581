// The memory of one interpreter, mapped for it alone: the binding's allocator
// (Scripting/LuaAllocator.cpp) keeps one per interpreter and takes every block
// the library asks for from it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Scripting::LuaModded {

// A script may hold up to its memory bound, a gigabyte by default. Taken from
// the process's heap, that memory would stay reserved after the run wherever
// another thread holds a block above it, and a thread's heap keeps what it
// once mapped: under a limit on the address space, the next pages and new
// threads would find none left. Here the blocks come from pools mapped for
// this heap, and the biggest blocks each from a mapping of its own; dropping
// the heap unmaps them all, so the whole of it goes back at once, whatever
// the rest of the process holds.
//
// Inside the pools, free blocks are kept by size in a two-level table of
// lists (a power of two, then sixteen steps within it) and merged with free
// neighbours, so that memory a script freed serves later blocks of any size;
// finding and freeing a block take a few steps whatever the heap holds. A
// pool left wholly free goes back at once, but for one kept as a spare; big
// blocks grow and shrink by remapping. Small pools go to a process-wide
// store of a bounded size when their heap is dropped, so that the next
// interpreters start on memory already mapped and touched.
//
// A heap serves one thread at a time (its interpreter's); the store of
// spare pools guards itself.
class RegionHeap {
public:
    // The first pool holds a fresh interpreter (its small blocks' first page
    // and the rest); each next one is twice the last, up to the largest
    // growth, or bigger for a block that needs it. Blocks below a few MiB
    // (a script's text, a page, a long string) come from pools, whose memory
    // the next interpreters find touched already, as the process heap's
    // blocks below 16 MiB come from its heaps.
    static constexpr std::size_t kFirstPoolBytes = 128u << 10;
    static constexpr std::size_t kLargestGrowth = 32u << 20;
    static constexpr std::size_t kBigFromAtFirst = 4u << 20;
    static constexpr std::size_t kBigFromAtMost = 32u << 20;

    RegionHeap() = default;
    ~RegionHeap();
    RegionHeap(const RegionHeap&) = delete;
    RegionHeap& operator=(const RegionHeap&) = delete;

    // A block of at least `bytes` (above 0), aligned to 16 bytes; null when
    // the system maps no more.
    void* allocate(std::size_t bytes) noexcept;
    // The block, grown or shrunk to `bytes` (above 0) in place or moved with
    // its bytes up to the smaller size; null, the block left as it was, when
    // growing it needs memory the system does not map. Shrinking never fails.
    void* reallocate(void* block, std::size_t bytes) noexcept;
    void release(void* block) noexcept;

    // What the heap has mapped now: its pools and its big blocks.
    std::size_t mappedBytes() const noexcept { return mapped_; }
    // Whether every pool's blocks are laid end to end as recorded and every
    // free block is listed under its size (for the tests).
    bool wellFormed() const noexcept;

    struct Chunk;
    struct Pool;
    struct Big;

private:
    static constexpr unsigned kLevels = 57;  // first levels: sizes up to 2^64
    static constexpr unsigned kSteps = 16;   // second levels per first level

    Chunk* takeFree(std::size_t searched) noexcept;
    void insertFree(Chunk* chunk) noexcept;
    void removeFree(Chunk* chunk) noexcept;
    void carve(Chunk* chunk, std::size_t size) noexcept;
    void trimTail(Chunk* chunk, std::size_t size) noexcept;
    void freeChunk(Chunk* chunk) noexcept;
    void poolWhollyFree(Pool* pool, Chunk* chunk) noexcept;
    bool addPool(std::size_t searched) noexcept;
    void dropPool(Pool* pool) noexcept;
    void* allocateBig(std::size_t bytes) noexcept;
    void* reallocateBig(Big* big, std::size_t bytes) noexcept;
    void unmapBig(Big* big) noexcept;
    void* moveTo(void* block, std::size_t kept, void* target) noexcept;

    std::uint64_t levelMap_ = 0;
    std::uint32_t stepMaps_[kLevels] = {};
    Chunk* lists_[kLevels][kSteps] = {};
    Pool* pools_ = nullptr;
    Pool* spare_ = nullptr;  // a pool left wholly free, kept for the next growth
    Big* bigs_ = nullptr;
    std::size_t nextPoolBytes_ = kFirstPoolBytes;
    // Blocks from this size on get a mapping of their own; a big block freed
    // raises it to its size (within a bound), so that a script that makes
    // and drops big blocks over and over reuses pool memory for them.
    std::size_t bigFrom_ = kBigFromAtFirst;
    std::size_t mapped_ = 0;
};

}  // namespace Scripting::LuaModded
