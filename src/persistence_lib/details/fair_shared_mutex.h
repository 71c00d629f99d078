// A reader-writer lock that neither side can starve.
//
// glibc's default rwlock (behind std::shared_mutex) prefers readers: a steady stream of reads
// keeps a transaction from ever taking the lock exclusively. Here a waiting writer holds back new
// readers, and when a writer releases the lock every reader that was waiting for it goes first,
// so a stream of transactions cannot starve the reads either.
//
// Meets the SharedMutex requirements (std::unique_lock, std::shared_lock). Not recursive: a thread
// that holds it in either mode must not take it again.
#pragma once

#include <condition_variable>
#include <mutex>

namespace persistence::details {

class fair_shared_mutex {
public:
    fair_shared_mutex() = default;
    fair_shared_mutex(const fair_shared_mutex&) = delete;
    fair_shared_mutex& operator=(const fair_shared_mutex&) = delete;

    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_writers_;
        changed_.wait(guard, [this] { return !writer_ && readers_ == 0 && reader_passes_ == 0; });
        --waiting_writers_;
        writer_ = true;
    }
    bool try_lock() {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (writer_ || readers_ != 0 || reader_passes_ != 0) return false;
        writer_ = true;
        return true;
    }
    void unlock() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            writer_ = false;
            reader_passes_ = waiting_readers_;  // the readers that waited for this writer go next
        }
        changed_.notify_all();
    }

    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_readers_;
        changed_.wait(guard, [this] { return !writer_ && (waiting_writers_ == 0 || reader_passes_ > 0); });
        --waiting_readers_;
        if (reader_passes_ > 0) --reader_passes_;
        ++readers_;
    }
    bool try_lock_shared() {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (writer_ || (waiting_writers_ != 0 && reader_passes_ == 0)) return false;
        if (reader_passes_ > 0) --reader_passes_;
        ++readers_;
        return true;
    }
    void unlock_shared() {
        bool last = false;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            last = --readers_ == 0;
        }
        if (last) changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int waiting_readers_ = 0;
    int waiting_writers_ = 0;
    int reader_passes_ = 0;
    bool writer_ = false;
};

}  // namespace persistence::details
