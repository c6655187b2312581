// Hand-off primitives between threads: an unbounded FIFO channel that can be
// closed, a one-slot hand-off that serves its waiters in arrival order and can
// carry a failure, a first-come turn, a shared cell, and a monitor (a value
// under its lock that a thread can wait on). Nothing else in tarnwick
// hand-rolls a condition variable.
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

// Unbounded FIFO: any number of writers, readers take in order. Once closed,
// readers of next() get what is still queued and then nothing; put() after
// close() is dropped.
template <class T>
class Channel {
public:
    void put(T item) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(item));
            // A reader that is busy finds the item when it looks next;
            // waking is only for one that waits.
            wake = waiting_ > 0;
        }
        if (wake) ready_.notify_one();
    }

    // Queues the item without waking a waiting reader: it finds the item
    // when it looks next, or once wakeReader is called.
    void putQuietly(T item) {
        std::lock_guard lock(mutex_);
        if (!closed_) items_.push_back(std::move(item));
    }

    void wakeReader() {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            wake = waiting_ > 0 && !items_.empty();
        }
        if (wake) ready_.notify_one();
    }

    // The next item, waiting while there is none; nothing once the channel
    // is closed and empty.
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        --waiting_;
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    T take() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        ready_.wait(lock, [&] { return !items_.empty(); });
        --waiting_;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Waits at most `limit`; empty when nothing arrived in time (or the
    // channel is closed and empty).
    template <class Rep, class Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        // A look without a wait does not sleep, not even for no time.
        if (limit > limit.zero()) {
            ++waiting_;
            ready_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; });
            --waiting_;
        }
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
    std::size_t waiting_ = 0;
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

// A first-come turn: whoever asks for a turn gets a ticket at once, and the
// tickets are served one at a time in the order they were handed out. The
// holder of the served ticket does its work on its own thread and then hands
// the turn on, so work done in turns runs strictly in arrival order without a
// worker thread in between. A waiter that gives up (a bounded wait) leaves
// the line; later tickets do not wait for it.
class Turn {
public:
    using Ticket = std::uint64_t;

    Ticket ticket() {
        std::lock_guard lock(mutex_);
        return next_++;
    }

    // Waits until the ticket is served; TimeoutError after `limit`, when the
    // ticket is given up.
    template <class Rep, class Period>
    void waitFor(Ticket ticket, std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        if (served_ == ticket) return;
        // Each waiter is woken on its own when its ticket comes up: with
        // many in line, waking them all for every turn would cost the one
        // handing the turn on a wake-up per waiter. The waiter is linked in
        // from the stack, so that waiting allocates nothing and cannot fail.
        Waiter me{ticket, {}, waiting_};
        waiting_ = &me;
        bool served = me.woken.wait_for(lock, limit, [&] { return served_ == ticket; });
        for (Waiter** link = &waiting_; *link != nullptr; link = &(*link)->next)
            if (*link == &me) {
                *link = me.next;
                break;
            }
        if (served) return;
        abandoned_.push_back(ticket);
        skipAbandoned();
        wakeServed();
        throw TimeoutError("timed out waiting for a turn");
    }

    // Ends the served ticket's turn; the next ticket in line is served.
    void done() {
        std::lock_guard lock(mutex_);
        ++served_;
        skipAbandoned();
        wakeServed();
    }

    // Holds a served turn for one scope.
    class Holder {
    public:
        template <class Rep, class Period>
        Holder(Turn& turn, std::chrono::duration<Rep, Period> limit) : turn_(turn) {
            turn_.waitFor(turn_.ticket(), limit);
        }
        template <class Rep, class Period>
        Holder(Turn& turn, Ticket ticket, std::chrono::duration<Rep, Period> limit) : turn_(turn) {
            turn_.waitFor(ticket, limit);
        }
        ~Holder() { turn_.done(); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        Turn& turn_;
    };

private:
    void skipAbandoned() {
        for (bool moved = true; moved;) {
            moved = false;
            for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it)
                if (*it == served_) {
                    ++served_;
                    abandoned_.erase(it);
                    moved = true;
                    break;
                }
        }
    }

    struct Waiter {
        Ticket ticket;
        std::condition_variable woken;
        Waiter* next;
    };

    // With mutex_ held, which keeps the waiter from leaving meanwhile.
    void wakeServed() {
        for (Waiter* waiter = waiting_; waiter != nullptr; waiter = waiter->next)
            if (waiter->ticket == served_) {
                waiter->woken.notify_one();
                return;
            }
    }

    std::mutex mutex_;
    Waiter* waiting_ = nullptr;  // the waiters now in line, latest first
    Ticket next_ = 0, served_ = 0;
    std::deque<Ticket> abandoned_;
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

// A value that several threads read and change under its one lock, and whose
// changes a thread can wait for: a bounded wait that gives the lock up while
// it waits. Whoever changes what a waiter waits for calls notifyAll.
template <class T>
class Monitor {
public:
    // Holds the monitor's lock while it lives.
    class Locked {
    public:
        T& operator*() const { return monitor_->value_; }
        T* operator->() const { return &monitor_->value_; }

        // Waits until ready(value) holds, at most `limit`, the lock given up
        // meanwhile; whether it holds.
        template <class Rep, class Period, class Ready>
        bool waitFor(std::chrono::duration<Rep, Period> limit, Ready ready) {
            return monitor_->changed_.wait_for(lock_, limit, [&] { return ready(monitor_->value_); });
        }

    private:
        friend class Monitor;
        explicit Locked(Monitor& monitor) : monitor_(&monitor), lock_(monitor.mutex_) {}
        Monitor* monitor_;
        std::unique_lock<std::mutex> lock_;
    };

    Locked lock() { return Locked(*this); }
    // Every waiter looks at the value again.
    void notifyAll() { changed_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    T value_{};
};

}  // namespace KoL::Sync
