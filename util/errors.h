#pragma once
// Common error classes. Every module that raises has its own class derived from Exception.
#include <cstdint>
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A text that is no number of the expected kind.
class eConvertError : public Exception {
public:
    using Exception::Exception;
};

// A number that does not fit its target.
class eRangeError : public Exception {
public:
    using Exception::Exception;
};
