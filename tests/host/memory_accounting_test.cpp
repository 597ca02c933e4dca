// The renderer's count of memory given to shaders, with blocks handed from
// thread to thread: exact live blocks and bytes, an exact peak while one
// thread allocates, releases of blocks never given out caught on any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "framework/host_interface.h"
#include "host/services.h"

using zelray::memory_stats;
using zelray::MemoryStats;

namespace {

// Runs fn on a thread of its own and waits for it (and for its end).
template <class Fn>
void on_thread(Fn fn)
{
    std::thread t(fn);
    t.join();
}

struct Quiet {
    Quiet()
    {
        zelray::set_message_sink([](zelray::Level, const std::string &) {});
    }
    ~Quiet() { zelray::set_message_sink(nullptr); }
};

}  // namespace

TEST(MemoryAccounting, BlocksReleasedOnAnotherThreadLeaveTheCountsExact)
{
    struct Case {
        const char *name;
        bool allocate_on_thread, release_on_thread, reallocate_between;
    } cases[] = {
        {"given out on a thread, released on the main one", true, false, false},
        {"given out on the main thread, released on another", false, true, false},
        {"given out and released on two other threads", true, true, false},
        {"grown on another thread in between", true, false, true},
    };
    for (const auto &c : cases) {
        const MemoryStats before = memory_stats();
        std::vector<void *> blocks(40);
        auto allocate = [&] {
            for (std::size_t i = 0; i < blocks.size(); ++i)
                blocks[i] = mi_mem_allocate((int)(100 + i));
        };
        if (c.allocate_on_thread)
            on_thread(allocate);
        else
            allocate();
        long long bytes = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i)
            bytes += 100 + (long long)i;
        MemoryStats mid = memory_stats();
        EXPECT_EQ(mid.live_blocks - before.live_blocks, 40) << c.name;
        EXPECT_EQ(mid.live_bytes - before.live_bytes, bytes) << c.name;
        if (c.reallocate_between) {
            on_thread([&] {
                for (auto &b : blocks)
                    b = mi_mem_reallocate(b, 1000);
            });
            mid = memory_stats();
            EXPECT_EQ(mid.live_blocks - before.live_blocks, 40) << c.name;
            EXPECT_EQ(mid.live_bytes - before.live_bytes, 40 * 1000) << c.name;
        }
        auto release = [&] {
            for (void *b : blocks)
                mi_mem_release(b);
        };
        if (c.release_on_thread)
            on_thread(release);
        else
            release();
        const MemoryStats after = memory_stats();
        EXPECT_EQ(after.live_blocks, before.live_blocks) << c.name;
        EXPECT_EQ(after.live_bytes, before.live_bytes) << c.name;
        EXPECT_EQ(after.bad_releases, before.bad_releases) << c.name;
    }
}

TEST(MemoryAccounting, ManyThreadsPassingBlocksOnKeepTheTotalsExact)
{
    const MemoryStats before = memory_stats();
    constexpr int kThreads = 8, kBlocks = 2000;
    // Thread t gives out its blocks; thread t + 1 releases them, while
    // every thread also allocates and frees small blocks of its own.
    std::vector<std::vector<void *>> handed(kThreads, std::vector<void *>(kBlocks));
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                handed[t][i] = mi_mem_allocate(16 + i % 64);
                mi_mem_release(mi_mem_allocate(24));
            }
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (void *b : handed[(t + 1) % kThreads])
                mi_mem_release(b);
        });
    for (auto &t : pool)
        t.join();
    const MemoryStats after = memory_stats();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_EQ(after.bad_releases, before.bad_releases);
}

TEST(MemoryAccounting, ThePeakIsExactWhileOneThreadAllocates)
{
    // Sizes below and above the amount a thread keeps to itself before
    // telling the others.
    for (int size : {100, 5000, 300000}) {
        zelray::reset_memory_peak();
        const MemoryStats start = memory_stats();
        std::vector<void *> blocks;
        long long most = 0, live = 0;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 10; ++i) {
                blocks.push_back(mi_mem_allocate(size));
                live += size;
            }
            most = std::max(most, live);
            for (int i = 0; i < 7; ++i) {
                mi_mem_release(blocks.back());
                blocks.pop_back();
                live -= size;
            }
        }
        EXPECT_EQ(memory_stats().peak_bytes - start.live_bytes, most) << size;
        // A thread that ended keeps its blocks counted, and they can still
        // be released.
        on_thread([&] {
            for (int i = 0; i < 5; ++i)
                blocks.push_back(mi_mem_allocate(size));
        });
        EXPECT_EQ(memory_stats().live_blocks - start.live_blocks, (long)blocks.size()) << size;
        for (void *b : blocks)
            mi_mem_release(b);
        EXPECT_EQ(memory_stats().live_bytes, start.live_bytes) << size;
        EXPECT_EQ(memory_stats().live_blocks, start.live_blocks) << size;
    }
}

namespace {

// What went wrong, one line each; run in a child process, since the count
// of bad releases is the whole run's and other tests expect it untouched.
std::string bad_release_problems()
{
    Quiet quiet;
    std::string problems;
    auto expect = [&](bool ok, const std::string &what) {
        if (!ok)
            problems += what + "\n";
    };
    void *kept = mi_mem_allocate(64);
    const MemoryStats before = memory_stats();
    int local = 0;
    struct Case {
        const char *name;
        void *block;
    } cases[] = {
        {"a stack address", &local},
        {"inside a live block", static_cast<char *>(kept) + 8},
    };
    long expected = before.bad_releases;
    for (const auto &c : cases)
        for (bool other_thread : {false, true}) {
            if (other_thread)
                on_thread([&] { mi_mem_release(c.block); });
            else
                mi_mem_release(c.block);
            ++expected;
            const std::string where = std::string(c.name) + (other_thread ? ", other thread" : "");
            expect(memory_stats().bad_releases == expected, "not caught: " + where);
            expect(memory_stats().live_blocks == before.live_blocks, "live blocks changed: " + where);
        }
    // Released twice: once on another thread, then here.
    on_thread([&] { mi_mem_release(kept); });
    mi_mem_release(kept);
    expect(memory_stats().bad_releases == expected + 1, "a second release not caught");
    expect(memory_stats().live_blocks == before.live_blocks - 1, "the block not released once");
    // A reallocation of such a block fails and changes nothing.
    expect(mi_mem_reallocate(&local, 10) == nullptr, "reallocated a block never given out");
    expect(memory_stats().bad_releases == expected + 2, "a bad reallocation not caught");
    return problems;
}

}  // namespace

TEST(MemoryAccounting, ReleasesOfBlocksNeverGivenOutAreCaughtOnAnyThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problems = bad_release_problems();
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemoryAccounting, TheNthAllocationFailsWhicheverThreadMakesIt)
{
    const MemoryStats before = memory_stats();
    zelray::fail_allocation(3);
    void *a = mi_mem_allocate(8);
    void *b = nullptr, *c = nullptr;
    on_thread([&] {
        b = mi_mem_allocate(8);
        c = mi_mem_allocate(8);  // the third
    });
    void *d = mi_mem_allocate(8);
    zelray::fail_allocation(0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(memory_stats().live_blocks - before.live_blocks, 3);
    for (void *p : {a, b, d})
        mi_mem_release(p);
    EXPECT_EQ(memory_stats().live_blocks, before.live_blocks);
}

TEST(MemoryAccounting, BlocksReleasedInAnyOrderAreAllFound)
{
    // Many blocks on one thread, released in a scrambled order with new
    // ones given out in between: every release must find its block.
    const MemoryStats before = memory_stats();
    std::vector<void *> live;
    unsigned state = 12345;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    long long bytes = 0;
    for (int round = 0; round < 20000; ++round) {
        if (live.empty() || next() % 3 != 0) {
            const int size = 1 + (int)(next() % 200);
            live.push_back(mi_mem_allocate(size));
            bytes += size;
            ASSERT_NE(live.back(), nullptr);
        } else {
            const std::size_t k = next() % live.size();
            std::swap(live[k], live.back());
            mi_mem_release(live.back());
            live.pop_back();
        }
    }
    EXPECT_EQ(memory_stats().live_blocks - before.live_blocks, (long)live.size());
    for (void *p : live)
        mi_mem_release(p);
    const MemoryStats after = memory_stats();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_EQ(after.bad_releases, before.bad_releases);
    EXPECT_GT(bytes, 0);
}

namespace {

// More threads at once than the renderer keeps slots for: the last slot
// serves several of them together. What went wrong, or nothing.
std::string shared_slot_problems()
{
    const MemoryStats before = memory_stats();
    // Every thread holds a slot until all have one; the last to arrive
    // (those sharing the last slot, and a few before them) then give out
    // and release blocks as fast as they can, all at once.
    constexpr int kThreads = 1024 + 16, kBusy = 32, kRounds = 200000;
    std::atomic<int> ready{0}, busy_left{kBusy};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&] {
            void *kept = mi_mem_allocate(40);
            const int ticket = ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            if (ticket >= kThreads - kBusy) {
                for (int i = 0; i < kRounds; ++i)
                    mi_mem_release(mi_mem_allocate(24 + i % 3));
                busy_left.fetch_sub(1);
            }
            while (busy_left.load() > 0)
                std::this_thread::yield();
            mi_mem_release(kept);
        });
    for (auto &t : pool)
        t.join();
    const MemoryStats after = memory_stats();
    std::string problems;
    if (after.live_blocks != before.live_blocks)
        problems += "live blocks " + std::to_string(after.live_blocks - before.live_blocks) + " off\n";
    if (after.live_bytes != before.live_bytes)
        problems += "live bytes " + std::to_string(after.live_bytes - before.live_bytes) + " off\n";
    if (after.bad_releases != before.bad_releases)
        problems += "bad releases reported\n";
    return problems;
}

}  // namespace

// In a child process: the slots it makes stay for the rest of the run.
TEST(MemoryAccounting, ThreadsSharingASlotKeepTheTotalsExact)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problems = shared_slot_problems();
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
