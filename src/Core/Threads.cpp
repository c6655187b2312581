/*
 * Runs posted jobs on a thread that post starts on demand, and ends that thread through finish,
 * which both stop and the destructor call. The thread works on a shared block with the queue and
 * the stop flag, not on the worker itself.
 */
#include "Core/Threads.h"

#include "Core/Console.h"
#include "Core/Errors.h"

namespace KoL {

void reportEscaped(std::string_view label, const std::exception_ptr& failure) noexcept {
    try {
        std::string line(label);
        line += describe(failure);
        Console::line(line);
    } catch (...) {
        Console::line("unknown failure in a thread");
    }
}

SerialWorker::SerialWorker(std::string label) : label_(std::move(label)) {}

SerialWorker::~SerialWorker() { finish(false); }

void SerialWorker::post(std::function<void()> job) {
    std::lock_guard lock(threadMutex_);
    if (jobs_->stopped) return;
    jobs_->queue.put(std::move(job));
    if (thread_.joinable()) return;
    // The thread keeps the queue alive by itself, so it can outlive a worker
    // dropped by one of its own jobs.
    thread_ = spawn(label_, [jobs = jobs_, label = label_] {
        while (auto job = jobs->queue.next()) {
            if (jobs->stopped) return;
            runReported(label, *job);
        }
    });
}

void SerialWorker::stop() { finish(true); }

void SerialWorker::finish(bool dropQueued) {
    std::jthread thread;
    {
        // The handle is taken out under the lock but joined after its release; otherwise a running
        // job that posts here would wait for the lock while finish waits for the job.
        std::lock_guard lock(threadMutex_);
        if (dropQueued) jobs_->stopped = true;
        jobs_->queue.close();
        thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    // A thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

}  // namespace KoL
