// The memory behind SecretBytes, as the kernel sees it: locked, left out of core dumps, wiped
// on release; the heap once the pool is full. And the stack wipe, on a thread whose stack is
// smaller than the area asked for.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keysplit/secret_bytes.hpp"

namespace {

using keysplit::SecretBytes;

// The VmFlags of the mapping of /proc/self/smaps that holds `p`, or "" if none does.
std::string vmFlagsAt(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.starts_with("VmFlags:")) return line.substr(8) + " ";
    }
    return "";
}

TEST(SecretMemory, IsLockedAndLeftOutOfCoreDumps) {
    const auto why = keysplit::secretMemoryLockError();
    if (why) GTEST_SKIP() << "memory cannot be locked here: " << *why;
    const SecretBytes key(32, 0x5a);
    const std::string flags = vmFlagsAt(key.data());
    EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;  // MADV_DONTDUMP
    EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;  // mlock
    EXPECT_EQ(flags.find(" ex "), std::string::npos) << flags;
}

TEST(SecretMemory, WipesOnReleaseAndHandsTheRoomOutAgain) {
    constexpr std::size_t kBytes = 100;
    auto* first = static_cast<std::uint8_t*>(keysplit::allocateSecret(kBytes));
    std::fill_n(first, kBytes, std::uint8_t{0xa5});
    auto* second = static_cast<std::uint8_t*>(keysplit::allocateSecret(kBytes));
    std::fill_n(second, kBytes, std::uint8_t{0x3c});
    EXPECT_TRUE(second >= first + kBytes || second + kBytes <= first) << "the blocks overlap";
    EXPECT_TRUE(std::all_of(first, first + kBytes, [](std::uint8_t b) { return b == 0xa5; }));

    keysplit::releaseSecret(first, kBytes);
    // The pool stays mapped, so its released memory can be looked at: the bytes are gone.
    ASSERT_NE(vmFlagsAt(first).find(" dd "), std::string::npos) << "not from the pool";
    EXPECT_TRUE(std::all_of(first, first + kBytes, [](std::uint8_t b) { return b == 0; }));
    auto* again = static_cast<std::uint8_t*>(keysplit::allocateSecret(kBytes));
    EXPECT_EQ(again, first);  // first fit
    keysplit::releaseSecret(again, kBytes);
    keysplit::releaseSecret(second, kBytes);
}

TEST(SecretMemory, TakesFromTheHeapWhenThePoolIsFull) {
    std::vector<SecretBytes> held;
    for (int i = 0; i < 64; ++i) held.emplace_back(1000, static_cast<std::uint8_t>(i));  // 64 KB, four pools' worth
    bool pooled = false;
    bool heap = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(std::all_of(held[i].begin(), held[i].end(), [&](std::uint8_t b) { return b == i; }));
        const bool dd = vmFlagsAt(held[i].data()).find(" dd ") != std::string::npos;
        (dd ? pooled : heap) = true;
    }
    EXPECT_TRUE(heap);
    EXPECT_TRUE(pooled);  // unlocked or not, the pool is used
    // Larger than the whole pool: the heap at once.
    const SecretBytes large(64 * 1024, 1);
    EXPECT_EQ(vmFlagsAt(large.data()).find(" dd "), std::string::npos);
}

// A thread with a 64 KiB stack asks for 256 KiB to be wiped: only what exists is cleared.
TEST(WipeStack, StaysWithinAThreadsStack) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void*) -> void* {
                      keysplit::wipeStack(256 * 1024);
                      return nullptr;
                  },
                  nullptr),
              0);
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

}  // namespace
