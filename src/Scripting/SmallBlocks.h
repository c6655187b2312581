// The small blocks of one interpreter: fixed-size classes cut from pages of
// their own, with a free list per class. The binding's allocator (Scripting/
// LuaAllocator.cpp) keeps one per interpreter, on the interpreter's heap.
#pragma once

#include <cstddef>

#include "Core/Sanitizers.h"
#include "Scripting/RegionHeap.h"

namespace Scripting::LuaModded {

// An interpreter lives for one script run, and nearly all it allocates
// (strings, tables, closures, the standard libraries themselves) is small and
// goes when it closes; cutting these blocks from pages of its own, with a
// free list per size, keeps that churn off the process's heap, and closing
// the interpreter returns the pages at once: they are blocks of its heap,
// which goes whole. A block's size class follows from the size the library
// gives with every free and resize, so nothing is stored beside a block.
class SmallBlocks {
public:
    static constexpr std::size_t grain = 16;
    static constexpr std::size_t largest = 512;

    explicit SmallBlocks(RegionHeap& heap) : heap_(heap) {}
    SmallBlocks(const SmallBlocks&) = delete;
    SmallBlocks& operator=(const SmallBlocks&) = delete;

#if defined(TARNWICK_ADDRESS_SANITIZER)
    // Under the address sanitizer every block is the heap's own, so that a
    // block used after the library freed it is still caught.
    static bool small(std::size_t) { return false; }
#else
    static bool small(std::size_t size) { return size <= largest; }
#endif

    void* get(std::size_t size) noexcept {
        std::size_t sizeClass = classOf(size);
        if (FreeBlock* block = free_[sizeClass]) {
            free_[sizeClass] = block->next;
            return block;
        }
        std::size_t bytes = sizeClass * grain;
        if (left_ < bytes && !newPage()) return nullptr;
        void* block = next_;
        next_ += bytes;
        left_ -= bytes;
        return block;
    }

    void put(void* block, std::size_t size) noexcept {
        std::size_t sizeClass = classOf(size);
        auto* freed = static_cast<FreeBlock*>(block);
        freed->next = free_[sizeClass];
        free_[sizeClass] = freed;
    }

    static bool sameClass(std::size_t a, std::size_t b) { return classOf(a) == classOf(b); }

private:
    static constexpr std::size_t pageBytes = 64 * 1024;
    struct FreeBlock {
        FreeBlock* next;
    };

    static std::size_t classOf(std::size_t size) { return size == 0 ? 1 : (size + grain - 1) / grain; }

    bool newPage() noexcept {
        void* memory = heap_.allocate(pageBytes);
        if (memory == nullptr) return false;
        next_ = static_cast<char*>(memory);
        left_ = pageBytes;
        return true;
    }

    RegionHeap& heap_;
    FreeBlock* free_[largest / grain + 1] = {};
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

}  // namespace Scripting::LuaModded
