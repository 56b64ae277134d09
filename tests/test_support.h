#pragma once
// Small helpers shared by the test programs.
#include <functional>
#include <string>

#include "util/errors.h"

// The message of the Exception that action raises, or "(no exception)".
inline std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception)";
}
