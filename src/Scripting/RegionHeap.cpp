// The interpreters' own heaps: pools and big blocks mapped for each heap,
// free blocks in size-indexed lists, and the process-wide store of spare
// pools.
#include "Scripting/RegionHeap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace Scripting::LuaModded {

// A chunk of a pool: its two header words, then its payload. The payload of
// a chunk in use runs on into the next chunk's first word, which holds the
// size of the chunk before only while that one is free; a free chunk holds
// its list links in its payload.
struct RegionHeap::Chunk {
    std::size_t prevSize;
    std::size_t sizeFlags;
    Chunk* nextFree;
    Chunk* prevFree;
};

// At the start of every pool; the first chunk follows, and a chunk of size 0
// (never free) ends it.
struct RegionHeap::Pool {
    Pool* next;
    Pool* prev;
    std::size_t bytes;
    std::size_t unused;
};

// At the start of a big block's own mapping; the payload follows. Its last
// word stands where a chunk's size word stands, so a block's kind is read
// from the word before it.
struct RegionHeap::Big {
    Big* next;
    Big* prev;
    std::size_t bytes;
    std::size_t sizeFlags;
};

namespace {

using Chunk = RegionHeap::Chunk;
using Pool = RegionHeap::Pool;
using Big = RegionHeap::Big;

constexpr std::size_t kThisFree = 1, kPrevFree = 2, kFirst = 4, kBig = 8, kFlags = 15;
constexpr std::size_t kWord = sizeof(std::size_t);
constexpr std::size_t kHeader = 2 * kWord;
constexpr std::size_t kMinChunk = sizeof(Chunk);
constexpr std::size_t kPoolHeader = sizeof(Pool);
constexpr std::size_t kBigHeader = sizeof(Big);
static_assert(kHeader == 16 && kMinChunk == 32 && kPoolHeader == 32 && kBigHeader == 32);

// Chunks below 256 bytes have a list per 16 bytes; above, each power of two
// is cut into 16 steps.
constexpr unsigned kStepBits = 4;
constexpr unsigned kLinearBits = kStepBits + 4;
constexpr std::size_t kLargestRequest = std::size_t(1) << 60;

std::size_t sizeOf(const Chunk* chunk) { return chunk->sizeFlags & ~kFlags; }
Chunk* at(void* base, std::size_t offset) { return reinterpret_cast<Chunk*>(static_cast<char*>(base) + offset); }
Chunk* after(Chunk* chunk) { return at(chunk, sizeOf(chunk)); }
Chunk* before(Chunk* chunk) { return reinterpret_cast<Chunk*>(reinterpret_cast<char*>(chunk) - chunk->prevSize); }
void* payloadOf(Chunk* chunk) { return reinterpret_cast<char*>(chunk) + kHeader; }
Chunk* chunkOf(void* block) { return reinterpret_cast<Chunk*>(static_cast<char*>(block) - kHeader); }
Chunk* firstOf(Pool* pool) { return at(pool, kPoolHeader); }
Pool* poolOfFirst(Chunk* first) { return reinterpret_cast<Pool*>(reinterpret_cast<char*>(first) - kPoolHeader); }
Big* bigOf(void* block) { return reinterpret_cast<Big*>(static_cast<char*>(block) - kBigHeader); }
void* payloadOf(Big* big) { return reinterpret_cast<char*>(big) + kBigHeader; }
std::size_t usable(const Chunk* chunk) { return sizeOf(chunk) - kWord; }

// The chunk that holds `bytes`.
std::size_t chunkFor(std::size_t bytes) { return std::max(kMinChunk, (bytes + kWord + 15) & ~std::size_t(15)); }

// A free chunk whose size rounds up to the next step of its power of two:
// every chunk listed at or above that step holds it.
std::size_t searchedFor(std::size_t size) {
    if (size < (std::size_t(1) << kLinearBits)) return size;
    return size + (std::size_t(1) << (std::bit_width(size) - 1 - kStepBits)) - 1;
}

void levelsOf(std::size_t size, unsigned& level, unsigned& step) {
    if (size < (std::size_t(1) << kLinearBits)) {
        level = 0;
        step = static_cast<unsigned>(size >> 4);
        return;
    }
    unsigned top = static_cast<unsigned>(std::bit_width(size)) - 1;
    step = static_cast<unsigned>(size >> (top - kStepBits)) ^ (1u << kStepBits);
    level = top - kLinearBits + 1;
}

std::size_t pageBytes() {
    static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

std::size_t pageRounded(std::size_t bytes) { return (bytes + pageBytes() - 1) & ~(pageBytes() - 1); }

void* mapFresh(std::size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

// ---------------------------------------------------------------------------
// The store of spare pools: the pools of dropped heaps, of the sizes a fresh
// interpreter and a middling run grow through, up to a bound in all (the
// process heap likewise keeps up to 32 MiB free for reuse, Platform.cpp).
// The interpreters of a page's script runs are opened and closed by the
// thousand; taking their pools from here keeps the mapping, the unmapping
// and the first touch of every page off the page road. When the system maps
// no more, the store gives its pools back first.

constexpr std::size_t kStoredFrom = RegionHeap::kFirstPoolBytes;
constexpr std::size_t kStoredUpTo = 8u << 20;
constexpr std::size_t kStoreBytes = 32u << 20;
constexpr unsigned kStoredClasses = std::bit_width(kStoredUpTo / kStoredFrom);

struct PoolStore {
    std::mutex mutex;
    Pool* pools[kStoredClasses] = {};
    std::size_t bytes = 0;
};
// Trivially destroyed, so it stays usable while the process ends.
constinit PoolStore store;

bool storable(std::size_t bytes) { return bytes >= kStoredFrom && bytes <= kStoredUpTo && std::has_single_bit(bytes); }
unsigned classOf(std::size_t bytes) { return static_cast<unsigned>(std::bit_width(bytes / kStoredFrom)) - 1; }

Pool* takeStored(std::size_t bytes) {
    if (!storable(bytes)) return nullptr;
    std::lock_guard lock(store.mutex);
    Pool*& top = store.pools[classOf(bytes)];
    Pool* pool = top;
    if (pool != nullptr) {
        top = pool->next;
        store.bytes -= bytes;
    }
    return pool;
}

void storeOrUnmap(Pool* pool) {
    std::size_t bytes = pool->bytes;
    if (storable(bytes)) {
        std::lock_guard lock(store.mutex);
        if (store.bytes + bytes <= kStoreBytes) {
            Pool*& top = store.pools[classOf(bytes)];
            pool->next = top;
            top = pool;
            store.bytes += bytes;
            return;
        }
    }
    munmap(pool, bytes);
}

void emptyStore() {
    Pool* pools[kStoredClasses];
    {
        std::lock_guard lock(store.mutex);
        std::copy(std::begin(store.pools), std::end(store.pools), pools);
        std::fill(std::begin(store.pools), std::end(store.pools), nullptr);
        store.bytes = 0;
    }
    for (Pool* pool : pools)
        while (pool != nullptr) {
            Pool* next = pool->next;
            munmap(pool, pool->bytes);
            pool = next;
        }
}

void* mapPool(std::size_t bytes) {
    if (Pool* stored = takeStored(bytes)) return stored;
    void* memory = mapFresh(bytes);
    if (memory == nullptr) {
        emptyStore();
        memory = mapFresh(bytes);
    }
    return memory;
}

}  // namespace

RegionHeap::~RegionHeap() {
    while (pools_ != nullptr) {
        Pool* next = pools_->next;
        storeOrUnmap(pools_);
        pools_ = next;
    }
    while (bigs_ != nullptr) {
        Big* next = bigs_->next;
        munmap(bigs_, bigs_->bytes);
        bigs_ = next;
    }
}

// ---------------------------------------------------------------------------
// The lists of free chunks

void RegionHeap::insertFree(Chunk* chunk) noexcept {
    unsigned level, step;
    levelsOf(sizeOf(chunk), level, step);
    Chunk*& head = lists_[level][step];
    chunk->nextFree = head;
    chunk->prevFree = nullptr;
    if (head != nullptr) head->prevFree = chunk;
    head = chunk;
    stepMaps_[level] |= 1u << step;
    levelMap_ |= std::uint64_t(1) << level;
}

void RegionHeap::removeFree(Chunk* chunk) noexcept {
    unsigned level, step;
    levelsOf(sizeOf(chunk), level, step);
    if (chunk->prevFree != nullptr)
        chunk->prevFree->nextFree = chunk->nextFree;
    else
        lists_[level][step] = chunk->nextFree;
    if (chunk->nextFree != nullptr) chunk->nextFree->prevFree = chunk->prevFree;
    if (lists_[level][step] == nullptr) {
        stepMaps_[level] &= ~(1u << step);
        if (stepMaps_[level] == 0) levelMap_ &= ~(std::uint64_t(1) << level);
    }
}

// The first chunk of the first non-empty list at or above the searched size,
// taken off its list; null when there is none.
Chunk* RegionHeap::takeFree(std::size_t searched) noexcept {
    unsigned level, step;
    levelsOf(searched, level, step);
    if (level >= kLevels) return nullptr;
    std::uint32_t steps = stepMaps_[level] & (~0u << step);
    if (steps == 0) {
        std::uint64_t levels = level + 1 < 64 ? levelMap_ & (~std::uint64_t(0) << (level + 1)) : 0;
        if (levels == 0) return nullptr;
        level = static_cast<unsigned>(std::countr_zero(levels));
        steps = stepMaps_[level];
    }
    step = static_cast<unsigned>(std::countr_zero(steps));
    Chunk* chunk = lists_[level][step];
    removeFree(chunk);
    return chunk;
}

// ---------------------------------------------------------------------------
// Chunks

// A free chunk taken off its list becomes one in use of `size`; what is left
// beyond that is freed again.
void RegionHeap::carve(Chunk* chunk, std::size_t size) noexcept {
    chunk->sizeFlags &= ~kThisFree;
    after(chunk)->sizeFlags &= ~kPrevFree;
    trimTail(chunk, size);
}

// A chunk in use shrinks to `size` when what it leaves makes a chunk.
void RegionHeap::trimTail(Chunk* chunk, std::size_t size) noexcept {
    std::size_t whole = sizeOf(chunk);
    if (whole - size < kMinChunk) return;
    chunk->sizeFlags = size | (chunk->sizeFlags & (kFirst | kPrevFree));
    Chunk* rest = after(chunk);
    rest->sizeFlags = whole - size;
    freeChunk(rest);
}

// A chunk in use becomes free, merged with a free neighbour on either side.
void RegionHeap::freeChunk(Chunk* chunk) noexcept {
    std::size_t size = sizeOf(chunk);
    std::size_t flags = chunk->sizeFlags & (kFirst | kPrevFree);
    Chunk* next = after(chunk);
    if (next->sizeFlags & kThisFree) {
        removeFree(next);
        size += sizeOf(next);
    }
    if (flags & kPrevFree) {
        Chunk* prev = before(chunk);
        removeFree(prev);
        size += sizeOf(prev);
        flags = prev->sizeFlags & kFirst;
        chunk = prev;
    }
    chunk->sizeFlags = size | flags | kThisFree;
    next = after(chunk);
    next->prevSize = size;
    next->sizeFlags |= kPrevFree;
    if ((flags & kFirst) && sizeOf(next) == 0)
        poolWhollyFree(poolOfFirst(chunk), chunk);
    else
        insertFree(chunk);
}

// ---------------------------------------------------------------------------
// Pools

// One wholly free pool stays, the larger of it and the spare before, so that
// a block made and dropped over and over does not map and unmap a pool each
// time; the other goes.
void RegionHeap::poolWhollyFree(Pool* pool, Chunk* chunk) noexcept {
    if (spare_ != nullptr && spare_ != pool) {
        if (pool->bytes <= spare_->bytes) {
            dropPool(pool);
            return;
        }
        removeFree(firstOf(spare_));
        dropPool(spare_);
    }
    spare_ = pool;
    insertFree(chunk);
}

void RegionHeap::dropPool(Pool* pool) noexcept {
    if (pool->prev != nullptr)
        pool->prev->next = pool->next;
    else
        pools_ = pool->next;
    if (pool->next != nullptr) pool->next->prev = pool->prev;
    mapped_ -= pool->bytes;
    storeOrUnmap(pool);
}

// A pool whose first chunk is listed for the searched size. Short of address
// space, a smaller pool than the growth asks for may still be had.
bool RegionHeap::addPool(std::size_t searched) noexcept {
    std::size_t least = searched + kPoolHeader + kHeader;
    std::size_t bytes = std::max(nextPoolBytes_, std::bit_ceil(least));
    void* memory = mapPool(bytes);
    while (memory == nullptr && bytes / 2 >= least && bytes / 2 >= kFirstPoolBytes) {
        bytes /= 2;
        memory = mapPool(bytes);
    }
    if (memory == nullptr) {
        bytes = pageRounded(least);
        memory = mapFresh(bytes);
        if (memory == nullptr) return false;
    }
    Pool* pool = static_cast<Pool*>(memory);
    pool->bytes = bytes;
    pool->prev = nullptr;
    pool->next = pools_;
    if (pools_ != nullptr) pools_->prev = pool;
    pools_ = pool;
    mapped_ += bytes;
    nextPoolBytes_ = std::max(nextPoolBytes_, std::min(2 * bytes, kLargestGrowth));

    Chunk* first = firstOf(pool);
    std::size_t size = bytes - kPoolHeader - kHeader;
    first->sizeFlags = size | kFirst | kThisFree;
    Chunk* end = after(first);
    end->prevSize = size;
    end->sizeFlags = kPrevFree;
    insertFree(first);
    return true;
}

// ---------------------------------------------------------------------------
// Big blocks

void* RegionHeap::allocateBig(std::size_t bytes) noexcept {
    std::size_t length = pageRounded(bytes + kBigHeader);
    void* memory = mapFresh(length);
    if (memory == nullptr) {
        emptyStore();
        memory = mapFresh(length);
        if (memory == nullptr) return nullptr;
    }
    Big* big = static_cast<Big*>(memory);
    big->bytes = length;
    big->sizeFlags = kBig;
    big->prev = nullptr;
    big->next = bigs_;
    if (bigs_ != nullptr) bigs_->prev = big;
    bigs_ = big;
    mapped_ += length;
    return payloadOf(big);
}

void RegionHeap::unmapBig(Big* big) noexcept {
    if (big->prev != nullptr)
        big->prev->next = big->next;
    else
        bigs_ = big->next;
    if (big->next != nullptr) big->next->prev = big->prev;
    mapped_ -= big->bytes;
    munmap(big, big->bytes);
}

void* RegionHeap::reallocateBig(Big* big, std::size_t bytes) noexcept {
    void* block = payloadOf(big);
    std::size_t length = pageRounded(bytes + kBigHeader);
    // One that is to be well below the big ones goes into a pool (the bound
    // may have risen since it was made).
    if (chunkFor(bytes) < bigFrom_ / 2)
        if (void* moved = allocate(bytes)) {
            std::memcpy(moved, block, std::min(bytes, big->bytes - kBigHeader));
            unmapBig(big);
            return moved;
        }
    if (length == big->bytes) return block;
    void* memory = mremap(big, big->bytes, length, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) return length < big->bytes ? block : nullptr;
    Big* moved = static_cast<Big*>(memory);
    mapped_ = mapped_ - moved->bytes + length;
    moved->bytes = length;
    if (moved->prev != nullptr)
        moved->prev->next = moved;
    else
        bigs_ = moved;
    if (moved->next != nullptr) moved->next->prev = moved;
    return payloadOf(moved);
}

// ---------------------------------------------------------------------------
// The blocks

void* RegionHeap::allocate(std::size_t bytes) noexcept {
    if (bytes > kLargestRequest) return nullptr;
    std::size_t size = chunkFor(bytes);
    if (size >= bigFrom_) return allocateBig(bytes);
    std::size_t searched = searchedFor(size);
    Chunk* chunk = takeFree(searched);
    if (chunk == nullptr) {
        if (!addPool(searched)) return nullptr;
        chunk = takeFree(searched);
    }
    if (spare_ != nullptr && (chunk->sizeFlags & kFirst) && poolOfFirst(chunk) == spare_ &&
        sizeOf(after(chunk)) == 0)
        spare_ = nullptr;
    carve(chunk, size);
    return payloadOf(chunk);
}

void* RegionHeap::moveTo(void* block, std::size_t kept, void* target) noexcept {
    if (target == nullptr) return nullptr;
    std::memcpy(target, block, kept);
    release(block);
    return target;
}

void* RegionHeap::reallocate(void* block, std::size_t bytes) noexcept {
    if (bytes > kLargestRequest) return nullptr;
    if (chunkOf(block)->sizeFlags & kBig) return reallocateBig(bigOf(block), bytes);
    Chunk* chunk = chunkOf(block);
    std::size_t size = chunkFor(bytes), held = sizeOf(chunk);
    if (size <= held) {
        trimTail(chunk, size);
        return block;
    }
    Chunk* next = after(chunk);
    if (size < bigFrom_ && (next->sizeFlags & kThisFree) && held + sizeOf(next) >= size) {
        removeFree(next);
        chunk->sizeFlags += sizeOf(next);
        after(chunk)->sizeFlags &= ~kPrevFree;
        trimTail(chunk, size);
        return block;
    }
    return moveTo(block, std::min(bytes, usable(chunk)), allocate(bytes));
}

void RegionHeap::release(void* block) noexcept {
    if (chunkOf(block)->sizeFlags & kBig) {
        Big* big = bigOf(block);
        bigFrom_ = std::max(bigFrom_, std::min(big->bytes, kBigFromAtMost));
        unmapBig(big);
        return;
    }
    freeChunk(chunkOf(block));
}

// ---------------------------------------------------------------------------
// The check of the tests

bool RegionHeap::wellFormed() const noexcept {
    std::size_t freeChunks = 0, mapped = 0;
    for (Pool* pool = pools_; pool != nullptr; pool = pool->next) {
        mapped += pool->bytes;
        if (pool->next != nullptr && pool->next->prev != pool) return false;
        char* end = reinterpret_cast<char*>(pool) + pool->bytes - kHeader;
        Chunk* chunk = firstOf(pool);
        bool prevFree = false;
        while (reinterpret_cast<char*>(chunk) < end) {
            std::size_t size = sizeOf(chunk);
            bool isFree = chunk->sizeFlags & kThisFree;
            if (size < kMinChunk || size % 16 != 0 || ((chunk->sizeFlags & kFirst) != 0) != (chunk == firstOf(pool)))
                return false;
            if (((chunk->sizeFlags & kPrevFree) != 0) != prevFree || (prevFree && isFree)) return false;
            if (isFree) {
                ++freeChunks;
                if (after(chunk)->prevSize != size) return false;
            }
            prevFree = isFree;
            chunk = after(chunk);
        }
        if (reinterpret_cast<char*>(chunk) != end || sizeOf(chunk) != 0 ||
            ((chunk->sizeFlags & kPrevFree) != 0) != prevFree)
            return false;
    }
    std::size_t listed = 0;
    for (unsigned level = 0; level < kLevels; ++level)
        for (unsigned step = 0; step < kSteps; ++step) {
            bool marked = (stepMaps_[level] >> step) & 1;
            if (marked != (lists_[level][step] != nullptr)) return false;
            for (Chunk* chunk = lists_[level][step]; chunk != nullptr; chunk = chunk->nextFree) {
                unsigned l, s;
                levelsOf(sizeOf(chunk), l, s);
                if (!(chunk->sizeFlags & kThisFree) || l != level || s != step) return false;
                ++listed;
            }
        }
    for (unsigned level = 0; level < kLevels; ++level)
        if (((levelMap_ >> level) & 1) != (stepMaps_[level] != 0)) return false;
    for (Big* big = bigs_; big != nullptr; big = big->next) mapped += big->bytes;
    return listed == freeChunks && mapped == mapped_;
}

}  // namespace Scripting::LuaModded
