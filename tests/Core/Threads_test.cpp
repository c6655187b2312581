#include "Core/Threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Sync.h"
#include "support/Watchdog.h"

using namespace KoL;

namespace {

// What the jobs did, in order, and on which threads.
struct Record {
    std::mutex mutex;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    void add(int n) {
        std::lock_guard lock(mutex);
        order.push_back(n);
        threads.insert(std::this_thread::get_id());
    }
};

}  // namespace

TEST(SerialWorker, RunsJobsInPostingOrderOnOneThreadOfItsOwnAndGoesOnPastAFailure) {
    TestSupport::Watchdog watchdog("serial worker jobs");
    Record record;
    testing::internal::CaptureStdout();
    {
        SerialWorker worker("worker error: ");
        for (int i = 0; i < 200; ++i) {
            if (i == 50) worker.post([] { throw std::runtime_error("job 50 failed"); });
            worker.post([&record, i] { record.add(i); });
        }
    }  // dropping the worker runs what is queued
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<int> expected;
    for (int i = 0; i < 200; ++i) expected.push_back(i);
    EXPECT_EQ(record.order, expected);
    ASSERT_EQ(record.threads.size(), 1u);
    EXPECT_NE(*record.threads.begin(), std::this_thread::get_id());
    EXPECT_NE(out.find("worker error: "), std::string::npos) << out;
    EXPECT_NE(out.find("job 50 failed"), std::string::npos) << out;
}

TEST(SerialWorker, StopWaitsForTheRunningJobAndDropsTheRest) {
    TestSupport::Watchdog watchdog("serial worker stop");
    SerialWorker worker("worker error: ");
    Sync::Channel<bool> started, release;
    Record record;
    worker.post([&] {
        started.put(true);
        release.take();
        record.add(1);
    });
    for (int i = 2; i < 10; ++i) worker.post([&record, i] { record.add(i); });
    started.take();
    std::thread stopper([&] { worker.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.put(true);
    stopper.join();
    // Stopped: the running job ended, nothing queued ran, nothing posted runs.
    worker.post([&record] { record.add(99); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(record.order, std::vector<int>{1});
}

TEST(SerialWorker, AJobMayDropTheLastOwnerOfItsOwnWorker) {
    TestSupport::Watchdog watchdog("a worker dropped by its own job");
    auto worker = std::make_shared<SerialWorker>("worker error: ");
    // The job's thread may still be leaving put when the test takes the
    // item: the channel lives as long as either needs it.
    auto done = std::make_shared<Sync::Channel<bool>>();
    std::weak_ptr<SerialWorker> seen = worker;
    worker->post([worker, done]() mutable {
        worker.reset();  // the last owner goes on the worker's own thread
        done->put(true);
    });
    worker.reset();
    EXPECT_TRUE(done->takeFor(std::chrono::seconds(4)).has_value());
    for (int i = 0; i < 100 && !seen.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(seen.expired());
}

TEST(Spawn, PrintsWhatEscapesTheBodyUnderTheThreadsLabel) {
    testing::internal::CaptureStdout();
    {
        std::jthread thread = spawn("mseq Some: ", [] { throw std::runtime_error("boom"); });
    }
    {
        std::jthread stopped = spawn("never printed: ", [](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }  // the jthread asks its body to stop, and joins
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("mseq Some: "), std::string::npos) << out;
    EXPECT_NE(out.find("boom"), std::string::npos) << out;
    EXPECT_EQ(out.find("never printed"), std::string::npos) << out;
}

TEST(ThreadScope, NestsAndGivesBackWhatThePointerHeld) {
    static thread_local int* slot = nullptr;
    int a = 1, b = 2;
    {
        ThreadScope<int> outer(slot, &a);
        EXPECT_EQ(slot, &a);
        EXPECT_EQ(outer.outer(), nullptr);
        {
            ThreadScope<int> inner(slot, &b);
            EXPECT_EQ(slot, &b);
            EXPECT_EQ(inner.outer(), &a);
            std::thread([] { EXPECT_EQ(slot, nullptr); }).join();  // another thread's own
        }
        EXPECT_EQ(slot, &a);
    }
    EXPECT_EQ(slot, nullptr);
}
