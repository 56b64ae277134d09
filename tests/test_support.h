#pragma once
// Small helpers shared by the test programs.
#include <cstdint>
#include <functional>
#include <string>

#include "can/frame.h"
#include "util/errors.h"

// An extended frame with this identifier and eight zero data bytes.
inline tCanFrame ExtendedFrame(uint32_t id) {
    tCanFrame f;
    f.Id = id;
    f.MsgType = MSGTYPE_EXTENDED;
    f.Len = 8;
    return f;
}

// The message of the Exception that action raises, or "(no exception)".
inline std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception)";
}
