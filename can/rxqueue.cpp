#include "can/rxqueue.h"

void RxQueue::Push(const tCanFrame& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (capacity_ == 0) {
            overrun_ = true;
            return;
        }
        if (frames_.size() >= capacity_) {
            // A real driver's queue is bounded too: the oldest frame makes room, and the next read
            // tells the reader that frames were lost.
            frames_.pop_front();
            overrun_ = true;
        }
        frames_.push_back(frame);
    }
    arrived_.notify_all();
}

uint32_t RxQueue::Pop(tCanFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_.empty()) return CAN_ERR_QRCVEMPTY;
    frame = frames_.front();
    frames_.pop_front();
    if (overrun_) {
        overrun_ = false;
        return CAN_ERR_QOVERRUN;
    }
    return CAN_ERR_OK;
}

void RxQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_until(lock, deadline, [this] { return !frames_.empty(); });
}

void RxQueue::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    overrun_ = false;
}

std::size_t RxQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}
