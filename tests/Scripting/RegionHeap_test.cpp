// An interpreter's own heap: every block keeps its bytes through any mix of
// allocations, resizes and frees; freed memory serves blocks of other sizes;
// big blocks grow and shrink in place; and the heap's address space goes back
// whole when it is dropped, whatever the process's own heap holds.
#include "Scripting/RegionHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Scripting::LuaModded::RegionHeap;

constexpr std::size_t MiB = 1u << 20;

// A block and the byte it is filled with: all of it up to 8 KiB, else its
// first and last KiB.
struct Block {
    unsigned char* bytes;
    std::size_t size;
    unsigned char fill;
};

template <class F>
void eachFilledRange(const Block& block, F&& f) {
    constexpr std::size_t edge = 1024;
    if (block.size <= 8 * edge) {
        f(block.bytes, block.size);
        return;
    }
    f(block.bytes, edge);
    f(block.bytes + block.size - edge, edge);
}

void fill(const Block& block) {
    eachFilledRange(block, [&](unsigned char* at, std::size_t n) { std::memset(at, block.fill, n); });
}

// Whether the bytes the block was filled with are there, up to `kept` of
// them (a block resized to that size).
bool intact(const Block& block, std::size_t kept = SIZE_MAX) {
    bool ok = true;
    eachFilledRange(block, [&](unsigned char* at, std::size_t n) {
        std::size_t offset = static_cast<std::size_t>(at - block.bytes);
        if (offset >= kept) return;
        n = std::min(n, kept - offset);
        ok = ok && std::all_of(at, at + n, [&](unsigned char c) { return c == block.fill; });
    });
    return ok;
}

// Sizes as an interpreter asks for them: mostly small and middling, some
// page-sized, now and then a big one.
std::size_t drawSize(std::mt19937& random) {
    int kind = std::uniform_int_distribution<int>(0, 99)(random);
    if (kind < 55) return std::uniform_int_distribution<std::size_t>(1, 600)(random);
    if (kind < 88) return std::uniform_int_distribution<std::size_t>(600, 20000)(random);
    if (kind < 98) return std::uniform_int_distribution<std::size_t>(20000, 400000)(random);
    return std::uniform_int_distribution<std::size_t>(MiB, 3 * MiB)(random);
}

// The process's address space, in bytes.
std::size_t addressSpace() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

TEST(RegionHeap, BlocksKeepTheirBytesThroughAnyMixOfAllocationsResizesAndFrees) {
    std::mt19937 random(20240611);
    RegionHeap heap;
    std::vector<Block> blocks;
    unsigned char nextFill = 1;
    for (int op = 0; op < 30000; ++op) {
        int kind = std::uniform_int_distribution<int>(0, 9)(random);
        if (blocks.empty() || kind < 4) {
            Block block{nullptr, drawSize(random), nextFill++};
            block.bytes = static_cast<unsigned char*>(heap.allocate(block.size));
            ASSERT_NE(block.bytes, nullptr);
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block.bytes) % 16, 0u);
            fill(block);
            blocks.push_back(block);
            continue;
        }
        std::size_t pick = std::uniform_int_distribution<std::size_t>(0, blocks.size() - 1)(random);
        Block& block = blocks[pick];
        ASSERT_TRUE(intact(block)) << "op " << op << ", a block of " << block.size;
        if (kind < 7) {
            heap.release(block.bytes);
            block = blocks.back();
            blocks.pop_back();
        } else {
            // Grown or shrunk, by a little or by much.
            std::size_t size = kind == 7 ? block.size + block.size / 8 + 16 : drawSize(random);
            auto* moved = static_cast<unsigned char*>(heap.reallocate(block.bytes, size));
            ASSERT_NE(moved, nullptr);
            ASSERT_TRUE(intact(Block{moved, block.size, block.fill}, size))
                << "op " << op << ", resized from " << block.size << " to " << size;
            block = Block{moved, size, block.fill};
            fill(block);
        }
        if (op % 1000 == 0) {
            ASSERT_TRUE(heap.wellFormed()) << "op " << op;
        }
    }
    ASSERT_TRUE(heap.wellFormed());
    for (const Block& block : blocks) {
        ASSERT_TRUE(intact(block));
        heap.release(block.bytes);
    }
    EXPECT_TRUE(heap.wellFormed());
    // Every pool is wholly free: one stays as the spare.
    EXPECT_LE(heap.mappedBytes(), RegionHeap::kLargestGrowth);
}

// Memory freed in blocks of one size serves blocks of another, as the
// process's heap would: neighbours freed merge, and what a script dropped is
// not kept for its old sizes.
TEST(RegionHeap, FreedMemoryServesBlocksOfOtherSizes) {
    RegionHeap heap;
    std::vector<void*> small;
    for (std::size_t total = 0; total < 64 * MiB; total += 1000) small.push_back(heap.allocate(1000));
    std::size_t mapped = heap.mappedBytes();
    // One block in sixteen stays, so that no pool goes back.
    std::size_t freed = 0;
    for (std::size_t i = 0; i < small.size(); ++i)
        if (i % 16 != 0) {
            heap.release(small[i]);
            freed += 1000;
        }
    std::vector<void*> larger;
    for (std::size_t total = 0; total + 3000 <= freed * 15 / 16; total += 3000) larger.push_back(heap.allocate(3000));
    EXPECT_EQ(heap.mappedBytes(), mapped);
    for (void* block : larger) heap.release(block);
    for (std::size_t i = 0; i < small.size(); i += 16) heap.release(small[i]);
    EXPECT_TRUE(heap.wellFormed());
}

TEST(RegionHeap, BigBlocksGrowAndShrinkInPlaceAndGoBackWhenFreed) {
    RegionHeap heap;
    std::size_t atStart = heap.mappedBytes();
    Block block{static_cast<unsigned char*>(heap.allocate(2 * MiB)), 2 * MiB, 7};
    ASSERT_NE(block.bytes, nullptr);
    fill(block);
    auto* grown = static_cast<unsigned char*>(heap.reallocate(block.bytes, 96 * MiB));
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(intact(Block{grown, 2 * MiB, 7}));
    std::size_t grownMapped = heap.mappedBytes();
    EXPECT_GE(heap.mappedBytes(), atStart + 96 * MiB);
    std::memset(grown + 96 * MiB - 1, 9, 1);
    // Shrunk to a middling block, it leaves its mapping for a pool.
    auto* shrunk = static_cast<unsigned char*>(heap.reallocate(grown, 3000));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_TRUE(intact(Block{shrunk, 2 * MiB, 7}, 3000));
    EXPECT_LE(heap.mappedBytes(), grownMapped - 96 * MiB + RegionHeap::kFirstPoolBytes);
    heap.release(shrunk);
    void* big = heap.allocate(40 * MiB);
    ASSERT_NE(big, nullptr);
    std::size_t withBig = heap.mappedBytes();
    heap.release(big);
    EXPECT_LE(heap.mappedBytes(), withBig - 40 * MiB);
    EXPECT_TRUE(heap.wellFormed());
}

// The process's own heap keeps memory freed below blocks still held; a heap
// of this kind gives its address space back whole when it goes, whatever the
// process's heap holds meanwhile.
TEST(RegionHeap, ADroppedHeapGivesItsAddressSpaceBackWhole) {
    std::size_t before = addressSpace();
    ASSERT_GT(before, 0u);
    std::vector<std::unique_ptr<char[]>> heldAbove;
    {
        RegionHeap heap;
        for (std::size_t total = 0; total < 256 * MiB; total += 1000) {
            void* block = heap.allocate(1000);
            ASSERT_NE(block, nullptr);
            std::memset(block, 1, 1000);
            if (total % (16 * MiB) == 0) heldAbove.push_back(std::make_unique<char[]>(64 << 10));
        }
        EXPECT_GE(addressSpace(), before + 250 * MiB);
    }
    // The store of spare pools may keep some of the smaller ones (32 MiB at
    // most).
    EXPECT_LE(addressSpace(), before + 40 * MiB);
}

}  // namespace
