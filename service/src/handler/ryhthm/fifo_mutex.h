// A mutex that serves its waiters in arrival order, so a request that waits for the rhythm
// registry is never overtaken by later ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvelServe::handler::ryhthm {

class FifoMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        ++serving_;
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace korvelServe::handler::ryhthm
