#include "Core/Sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Watchdog.h"

using KoL::Sync::Turn;
using namespace std::chrono_literals;

// Turns are served in the order the tickets were handed out, whatever order
// the waiters come in, each waiter woken when its own ticket is up.
TEST(SyncTurn, TicketsAreServedInTheOrderTheyWereHandedOut) {
    TestSupport::Watchdog watchdog("waiters in line for a turn");
    Turn turn;
    constexpr int waiters = 12;
    std::vector<Turn::Ticket> tickets;
    for (int i = 0; i < waiters; ++i) tickets.push_back(turn.ticket());
    std::mutex mutex;
    std::vector<Turn::Ticket> served;
    std::vector<std::thread> threads;
    // The last ticket's waiter comes first.
    for (int i = waiters - 1; i >= 0; --i)
        threads.emplace_back([&, ticket = tickets[i]] {
            Turn::Holder held(turn, ticket, 5s);
            std::lock_guard lock(mutex);
            served.push_back(ticket);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served, tickets);
}

// A waiter that gives up leaves the line: the one behind it is served when
// the turn before it ends, and a ticket whose turn came before its holder
// asked for it is served at once.
TEST(SyncTurn, AWaiterThatGivesUpLeavesTheLine) {
    TestSupport::Watchdog watchdog("a line with a waiter that gave up");
    Turn turn;
    Turn::Ticket first = turn.ticket(), impatient = turn.ticket(), patient = turn.ticket();
    turn.waitFor(first, 0s);
    EXPECT_THROW(turn.waitFor(impatient, 50ms), KoL::Sync::TimeoutError);
    std::thread behind([&] { Turn::Holder held(turn, patient, 5s); });
    std::this_thread::sleep_for(20ms);
    turn.done();  // the first ticket's turn ends; the one given up is skipped
    behind.join();

    Turn::Ticket late = turn.ticket();
    auto start = std::chrono::steady_clock::now();
    turn.waitFor(late, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    turn.done();
}

// A waiter of a monitor gives the lock up while it waits, so another thread
// can change the value; it wakes on that change and holds the lock again.
// A wait for a change that never comes ends at its bound.
TEST(SyncMonitor, AWaiterSeesTheChangeItWaitsForOrGivesUpInTime) {
    TestSupport::Watchdog watchdog("a monitor's waiters");
    KoL::Sync::Monitor<std::vector<int>> values;
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        values.lock()->push_back(7);
        values.notifyAll();
    });
    {
        auto held = values.lock();
        EXPECT_TRUE(held.waitFor(5s, [](const std::vector<int>& v) { return !v.empty(); }));
        EXPECT_EQ(*held, std::vector<int>{7});
        held->push_back(8);
    }
    writer.join();

    auto start = std::chrono::steady_clock::now();
    auto held = values.lock();
    EXPECT_FALSE(held.waitFor(50ms, [](const std::vector<int>& v) { return v.size() > 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(held->size(), 2u);
}
