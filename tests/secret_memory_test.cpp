// The memory behind SecretBytes, as the kernel sees it: locked, left out of core dumps, wiped
// on release; the heap once the pool is full. And the stack wipe: what a callee left below
// the caller's frame is gone, a thread with a small stack wipes without a crash, and the wipe
// faults no more than its own area into memory.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "keysplit/secret_bytes.hpp"

namespace {

using keysplit::SecretBytes;

// A mapping of /proc/self/smaps: its addresses [from, to) and its VmFlags (" rd wr ... ").
struct Mapping {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    std::string flags;
};

// The mapping that holds `p`, or an empty one if none does.
Mapping mappingAt(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    Mapping found;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
            if (inside) found = {from, to, ""};
            continue;
        }
        if (inside && line.starts_with("VmFlags:")) {
            found.flags = line.substr(8) + " ";
            return found;
        }
    }
    return {};
}

std::string vmFlagsAt(const void* p) {
    return mappingAt(p).flags;
}

// The pool needs its 16 KiB locked; this process may lock as much as its hard limit allows,
// and asks for it before the pool is set up. A limit below that is a machine on which the
// program warns that it cannot lock memory, and the test says so.
TEST(SecretMemory, IsLockedAndLeftOutOfCoreDumps) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &limit), 0);
    const auto why = keysplit::secretMemoryLockError();
    ASSERT_FALSE(why) << "the pool could not be locked (RLIMIT_MEMLOCK " << limit.rlim_max << " bytes): " << *why;
    const SecretBytes key(32, 0x5a);
    const std::string flags = vmFlagsAt(key.data());
    EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;  // MADV_DONTDUMP
    EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;  // mlock
    EXPECT_EQ(flags.find(" ex "), std::string::npos) << flags;
}

// A plain run's secrets fit in one locked page, which is all it locks; a secret larger than
// that comes from a second part, locked and left out of core dumps the same way.
TEST(SecretMemory, LocksOnePageFirstAndMoreOnlyWhenNeeded) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &limit), 0);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const SecretBytes key(32, 0x5a);
    const Mapping first = mappingAt(key.data());
    EXPECT_EQ(first.to - first.from, page);
    EXPECT_NE(first.flags.find(" lo "), std::string::npos) << first.flags;

    const SecretBytes large(page + 1000, 0x3c);
    const Mapping second = mappingAt(large.data());
    const auto at = reinterpret_cast<std::uintptr_t>(large.data());
    EXPECT_TRUE(at + large.size() <= first.from || at >= first.to) << "within the first page";
    EXPECT_NE(second.flags.find(" dd "), std::string::npos) << second.flags;
    EXPECT_NE(second.flags.find(" lo "), std::string::npos) << second.flags;
    EXPECT_TRUE(std::all_of(large.begin(), large.end(), [](std::uint8_t b) { return b == 0x3c; }));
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
    const Mapping pool = mappingAt(first);
    ASSERT_NE(pool.flags.find(" dd "), std::string::npos) << "not from the pool";
    EXPECT_TRUE(std::all_of(first, first + kBytes, [](std::uint8_t b) { return b == 0; }));
    // Released room is handed out again: a program that takes and releases secrets many
    // times over, far more than the pool holds at once, keeps getting pool memory.
    const std::size_t rounds = 4 * (pool.to - pool.from) / kBytes;
    std::size_t fromThePool = 0;
    for (std::size_t i = 0; i < rounds; ++i) {
        void* again = keysplit::allocateSecret(kBytes);
        const auto at = reinterpret_cast<std::uintptr_t>(again);
        fromThePool += pool.from <= at && at < pool.to;
        keysplit::releaseSecret(again, kBytes);
    }
    EXPECT_EQ(fromThePool, rounds);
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

// Threads take and give back pool memory at once, with runs of slots that cross the pool's
// 64-slot words: each fills its blocks with its own byte and finds them intact before it
// releases them, so two threads never hold the same slot.
TEST(SecretMemory, ThreadsNeverShareASlot) {
    constexpr std::size_t kThreads = 4;
    constexpr int kRounds = 3000;
    std::vector<pthread_t> threads(kThreads);
    std::vector<int> intact(kThreads, 0);
    struct Job {
        std::uint8_t mark;
        int* intact;
    };
    std::vector<Job> jobs;
    for (std::size_t t = 0; t < kThreads; ++t) jobs.push_back({static_cast<std::uint8_t>(t + 1), &intact[t]});
    const auto work = [](void* arg) -> void* {
        const auto& job = *static_cast<Job*>(arg);
        for (int i = 0; i < kRounds; ++i) {
            const std::size_t sizes[] = {16, 40, 100, 1040};  // 1, 3, 7 and 65 slots
            std::uint8_t* held[std::size(sizes)];
            for (std::size_t k = 0; k < std::size(sizes); ++k) {
                held[k] = static_cast<std::uint8_t*>(keysplit::allocateSecret(sizes[k]));
                std::fill_n(held[k], sizes[k], job.mark);
            }
            bool ok = true;
            for (std::size_t k = 0; k < std::size(sizes); ++k) {
                ok = ok && std::all_of(held[k], held[k] + sizes[k], [&](std::uint8_t b) { return b == job.mark; });
                keysplit::releaseSecret(held[k], sizes[k]);
            }
            *job.intact += ok;
        }
        return nullptr;
    };
    for (std::size_t t = 0; t < kThreads; ++t) ASSERT_EQ(pthread_create(&threads[t], nullptr, work, &jobs[t]), 0);
    for (pthread_t thread : threads) EXPECT_EQ(pthread_join(thread, nullptr), 0);
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(intact[t], kRounds) << "thread " << t;
}

constexpr std::size_t kPlantedWords = 512;  // 4 KiB
// A word that no address, length or saved register that a frame leaves behind will equal.
constexpr std::uint64_t kPattern = 0xa5c3'5a3c'96e1'0f78;

// Fills kPlantedWords words of its own frame, which lies below the caller's, with kPattern,
// as a callee that held a key would leave them; `where` is where they lie.
[[gnu::noinline]] void plantBelow(std::uintptr_t& where) {
    volatile std::uint64_t block[kPlantedWords];
    for (auto& w : block) w = kPattern;
    where = reinterpret_cast<std::uintptr_t>(&block[0]);
}

// The pattern a callee left below this frame is there until wipeStack, and gone after it.
// The words are counted in this frame, with no call that could write below it. (wipeStack's
// own frame lies there too, and is left as it was: its words are not the pattern.)
TEST(WipeStack, ClearsWhatCalleesLeftBelowTheFrame) {
    std::uintptr_t first = 0;
    plantBelow(first);
    const auto* planted = reinterpret_cast<const volatile std::uint64_t*>(first);
    std::size_t before = 0;
    for (std::size_t i = 0; i < kPlantedWords; ++i) before += planted[i] == kPattern;
    std::uintptr_t second = 0;
    plantBelow(second);
    keysplit::wipeStack();
    std::size_t after = 0;
    for (std::size_t i = 0; i < kPlantedWords; ++i) after += planted[i] == kPattern;

    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    ASSERT_TRUE(first < frame && frame - first < 64 * 1024) << "the pattern was not planted on this stack";
    ASSERT_EQ(second, first);
    EXPECT_EQ(before, kPlantedWords);  // nothing else wrote there: the count sees what was left
    EXPECT_EQ(after, 0u);
}

// A thread with a 64 KiB stack wipes its stack, and its own frames are cleared.
TEST(WipeStack, StaysWithinAThreadsStack) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // 64 KiB, or the smallest stack this architecture's threads take (128 KiB on arm64).
    ASSERT_EQ(pthread_attr_setstacksize(&attributes,
                                        std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(PTHREAD_STACK_MIN))),
              0);
    std::size_t left = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* out) -> void* {
                      std::uintptr_t planted = 0;
                      plantBelow(planted);
                      keysplit::wipeStack();
                      const auto* words = reinterpret_cast<const volatile std::uint64_t*>(planted);
                      for (std::size_t i = 0; i < kPlantedWords; ++i)
                          *static_cast<std::size_t*>(out) += words[i] == kPattern;
                      return nullptr;
                  },
                  &left),
              0);
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(left, 0u);
}

// A thread on a stack of 1 MiB that nothing has touched wipes its stack: what its own frames
// used is cleared, and no more than the wipe's own area (16 KiB) is faulted into memory.
TEST(WipeStack, LeavesUntouchedPagesOutOfMemory) {
    constexpr std::size_t kStack = 1024 * 1024;
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstack(&attributes, stack, kStack), 0);
    struct Seen {
        std::uintptr_t planted = 0;
        std::size_t left = 0;
    } seen;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* out) -> void* {
                      auto& result = *static_cast<Seen*>(out);
                      plantBelow(result.planted);
                      keysplit::wipeStack();
                      const auto* planted = reinterpret_cast<const volatile std::uint64_t*>(result.planted);
                      for (std::size_t i = 0; i < kPlantedWords; ++i) result.left += planted[i] == kPattern;
                      return nullptr;
                  },
                  &seen),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);

    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident(kStack / static_cast<std::size_t>(page));
    ASSERT_EQ(mincore(stack, kStack, resident.data()), 0);
    const auto inMemory = static_cast<std::size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
    munmap(stack, kStack);
    EXPECT_EQ(seen.left, 0u);
    // The thread's frames, the planted block, the wiped area and the C library's thread data.
    EXPECT_LT(inMemory * static_cast<std::size_t>(page), 96 * 1024u) << inMemory << " pages in memory";
}

}  // namespace
