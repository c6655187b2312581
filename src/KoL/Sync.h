// Hand-off primitives between threads: an unbounded FIFO channel, a one-slot
// hand-off that serves its waiters in arrival order and can carry a failure,
// and a shared cell. Nothing else in tarnwick hand-rolls a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace KoL::Sync {

// Raised by a bounded wait that ran out of time.
struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Unbounded FIFO: any number of writers, readers take in order.
template <class T>
class Channel {
public:
    void put(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    T take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Waits at most `limit`; empty when nothing arrived in time.
    template <class Rep, class Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

// One-slot hand-off: put blocks while the slot is full, take blocks while it is
// empty. Blocked putters and blocked takers are each served in the order in
// which they began to wait (ticket order). The slot can also carry a failure,
// which the taker receives as a rethrown exception, so a waiter never waits for
// a value that will not come.
template <class T>
class HandOff {
public:
    void put(T value) { putEntry(Entry(std::in_place_index<0>, std::move(value))); }
    void fail(std::exception_ptr error) { putEntry(Entry(std::in_place_index<1>, std::move(error))); }

    T take() { return unwrap(takeEntry(std::nullopt)); }

    template <class Rep, class Period>
    T takeFor(std::chrono::duration<Rep, Period> limit) {
        return unwrap(takeEntry(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)));
    }

    bool full() const {
        std::lock_guard lock(mutex_);
        return slot_.has_value();
    }

private:
    using Entry = std::variant<T, std::exception_ptr>;

    void putEntry(Entry entry) {
        std::unique_lock lock(mutex_);
        std::uint64_t ticket = nextPutTicket_++;
        changed_.wait(lock, [&] { return ticket == servedPutTicket_ && !slot_.has_value(); });
        slot_.emplace(std::move(entry));
        ++servedPutTicket_;
        lock.unlock();
        changed_.notify_all();
    }

    Entry takeEntry(std::optional<std::chrono::steady_clock::duration> limit) {
        std::unique_lock lock(mutex_);
        std::uint64_t ticket = nextTakeTicket_++;
        auto ready = [&] { return ticket == servedTakeTicket_ && slot_.has_value(); };
        if (limit) {
            if (!changed_.wait_for(lock, *limit, ready)) {
                // Give up our place in the queue: later takers must not wait on us.
                abandoned_.push_back(ticket);
                skipAbandoned();
                lock.unlock();
                changed_.notify_all();
                throw TimeoutError("timed out waiting for a hand-off");
            }
        } else {
            changed_.wait(lock, ready);
        }
        Entry entry = std::move(*slot_);
        slot_.reset();
        ++servedTakeTicket_;
        skipAbandoned();
        lock.unlock();
        changed_.notify_all();
        return entry;
    }

    void skipAbandoned() {
        bool moved = true;
        while (moved) {
            moved = false;
            for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
                if (*it == servedTakeTicket_) {
                    ++servedTakeTicket_;
                    abandoned_.erase(it);
                    moved = true;
                    break;
                }
            }
        }
    }

    static T unwrap(Entry entry) {
        if (entry.index() == 1) std::rethrow_exception(std::get<1>(entry));
        return std::move(std::get<0>(entry));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Entry> slot_;
    std::uint64_t nextPutTicket_ = 0, servedPutTicket_ = 0;
    std::uint64_t nextTakeTicket_ = 0, servedTakeTicket_ = 0;
    std::deque<std::uint64_t> abandoned_;
};

// A shared cell: every single read or write is atomic.
template <class T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Read-modify-write under the cell's lock; f must not touch the cell.
    template <class F>
    auto modify(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace KoL::Sync
