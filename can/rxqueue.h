#pragma once
// The bounded receive queue of a backend: filled by a bus thread, drained by CAN_Read.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "can/driver.h"

class RxQueue {
public:
    explicit RxQueue(std::size_t capacity = 32768) : capacity_(capacity) {}
    // Adds a frame; when the queue is full the oldest frame goes and the overrun is remembered.
    void Push(const tCanFrame& frame);
    // Takes the oldest frame: CAN_ERR_QRCVEMPTY when there is none, CAN_ERR_QOVERRUN once after an
    // overrun (the frame is valid then), otherwise CAN_ERR_OK.
    uint32_t Pop(tCanFrame& frame);
    void WaitUntil(std::chrono::steady_clock::time_point deadline);
    void Clear();
    std::size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<tCanFrame> frames_;
    std::size_t capacity_;
    bool overrun_ = false;
};
