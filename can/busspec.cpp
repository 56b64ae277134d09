#include "can/busspec.h"

#include "util/text.h"

namespace {

bool IsWordCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Where the value of an option that names the code however it is written ("code=HEX", "CODE = HEX",
// "code:HEX", "code HEX", "codeHEX") begins, after the name and its separator (the option's size when it
// has no value); npos when no code is named. A folder of a library path named "code" ("/opt/code/",
// "/opt/x-code/lib.so") is no option.
size_t CodeValueStart(const std::string& option) {
    for (size_t at = 0; at + 4 <= option.size(); ++at) {
        if (!SameTextIgnoringCase(std::string_view(option).substr(at, 4), "code")) continue;
        if (at > 0 && (IsWordCharacter(option[at - 1]) || option[at - 1] == '/')) continue;
        size_t value = at + 4;
        while (value < option.size() &&
               (option[value] == '=' || option[value] == ':' || option[value] == ' '))
            ++value;
        if (value < option.size() && !IsWordCharacter(option[value])) continue;
        return value;
    }
    return std::string::npos;
}

} // namespace

std::string BusSpecForMessages(const std::string& busSpec) {
    std::string shown;
    // After an option that names the code, the pieces without a key of their own are taken for more of
    // its value, as a comma typed into the code leaves them ("code=0A1B,2C3D").
    bool inCode = false;
    size_t start = 0;
    for (;;) {
        const size_t comma = busSpec.find(',', start);
        const size_t end = comma == std::string::npos ? busSpec.size() : comma;
        std::string piece = busSpec.substr(start, end - start);
        if (const size_t value = CodeValueStart(piece); value != std::string::npos) {
            if (value < piece.size()) piece = piece.substr(0, value) + "(hidden)";
            inCode = true;
        } else if (inCode && piece.find('=') == std::string::npos) {
            if (!piece.empty()) piece = "(hidden)";
        } else {
            inCode = false;
        }
        shown += piece;
        if (comma == std::string::npos) return shown;
        shown += ',';
        start = comma + 1;
    }
}
