// The number and hexadecimal parsers that read what users type: option values, hex fields of the
// development page, frames in cansend's syntax, the identifier and NAME decoders.
#include <string>

#include "can/frame.h"
#include "device/devtools.h"
#include "j1939/decoders.h"
#include "util/number.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('|');
    const std::string first = text.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    try {
        const uint64_t value = ParseNumber(text, 0, 0xFFFFFFFF);
        if (value > 0xFFFFFFFF) __builtin_trap();
    } catch (const Exception&) {}
    try {
        const uint64_t value = ParseHex(text, 0x7FFFFFFF);
        if (value > 0x7FFFFFFF) __builtin_trap();
    } catch (const Exception&) {}
    if (const auto frame = ParseCanSend(text)) {
        if (frame->Len > 8) __builtin_trap();
        // What is parsed prints back as something that parses to the same frame.
        const auto again = ParseCanSend(FrameToCanSend(*frame));
        if (!again || FrameToCanSend(*again) != FrameToCanSend(*frame)) __builtin_trap();
    }
    try {
        ParseObjectAddress(first, second);
    } catch (const Exception&) {}
    try {
        BuildAddressClaimFrame(first.substr(0, 6), first.size() > 6 ? first.substr(6) : "", second);
    } catch (const Exception&) {}
    try {
        DecodeIdLines(first, second);
    } catch (const Exception&) {}
    try {
        DecodeNameLines(text);
    } catch (const Exception&) {}
    return 0;
}
