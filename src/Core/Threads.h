// Starting threads. Every thread of tarnwick is started here, owned by the
// object that started it and joined when that object goes; spawn gives every
// thread body the one catch that prints what escapes it, under the thread's
// label, so no body writes its own.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "Core/Sync.h"

namespace KoL {

// Prints the label and the description of a failure, as one console line.
void reportEscaped(std::string_view label, const std::exception_ptr& failure) noexcept;

// Chooses the label a failure is printed under by what the failure is (an
// input/output failure one way, the rest another).
using LabelFor = std::string_view (*)(const std::exception_ptr& failure);

// The one catch-and-print path: runs the body; a failure that escapes it is
// printed under the label (reportEscaped) and handed back, and a body that
// ends normally gives the empty pointer. Every thread body (spawn), every
// request's handler and every background job reports its failures here; the
// caller decides what else follows (an error page, a failure handed on).
template <class F>
std::exception_ptr runReported(std::string_view label, F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return nullptr;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        reportEscaped(label, failure);
        return failure;
    }
}

template <class F>
std::exception_ptr runReported(LabelFor labelFor, F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return nullptr;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        reportEscaped(labelFor(failure), failure);
        return failure;
    }
}

// A thread running the body (which may take the thread's stop token). What
// escapes the body is printed as the label and its description; the thread
// then ends.
template <class F>
std::jthread spawn(std::string label, F body) {
    return std::jthread([label = std::move(label), body = std::move(body)](std::stop_token stop) mutable {
        runReported(label, [&] {
            if constexpr (std::is_invocable_v<F&, std::stop_token>)
                body(stop);
            else
                body();
        });
    });
}

// While one lives, a thread-local pointer (`slot`) points at `value`; at its
// end the pointer is given back what it held before. The scopes a thread's
// work sets up this way (what a browser connection defers to its end, say)
// nest.
template <class T>
class ThreadScope {
public:
    ThreadScope(T*& slot, T* value) : slot_(slot), outer_(std::exchange(slot, value)) {}
    ~ThreadScope() { slot_ = outer_; }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    // What the pointer held before this scope.
    T* outer() const { return outer_; }

private:
    T*& slot_;
    T* outer_;
};

// Jobs run one at a time, in the order they were posted, on one thread of
// the worker's own that starts with the first job. A job's failure is printed
// under the worker's label and the next job runs. Dropping the worker runs
// what is queued and joins the thread; stop runs no further jobs. A job that
// happens to drop the last owner of its own worker ends the thread after it.
class SerialWorker {
public:
    explicit SerialWorker(std::string label);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues the job; dropped once the worker is stopped.
    void post(std::function<void()> job);
    // No further jobs run; waits for the one running to end.
    void stop();

private:
    void finish(bool dropQueued);

    struct Jobs {
        Sync::Channel<std::function<void()>> queue;
        std::atomic<bool> stopped{false};
    };
    std::string label_;
    std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
    std::mutex threadMutex_;
    std::jthread thread_;
};

}  // namespace KoL
