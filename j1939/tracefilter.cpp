#include "j1939/tracefilter.h"

#include <cctype>

#include "j1939/coding.h"
#include "j1939/describe.h"
#include "j1939/pgnnames.h"
#include "util/number.h"
#include "util/text.h"

namespace {

constexpr uint32_t kStandardMax = 0x7FF;
constexpr uint32_t kExtendedMax = 0x1FFFFFFF;
constexpr uint32_t kPgnMax = 0x3FFFF; // extended data page, data page, PDU format, PDU specific

bool IsSeparator(char c) {
    return c == ',' || std::isspace(static_cast<unsigned char>(c));
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The term's value, its quotes taken off.
struct Value {
    std::string Text;
    bool Quoted = false;
};

// The digits of a hexadecimal identifier or mask: 0x is optional.
std::string_view HexDigits(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return text;
}

uint32_t ParseIdHex(const std::string& term, std::string_view digits, uint32_t max, const char* what) {
    uint64_t value = 0;
    try {
        value = ParseHex(std::string(digits));
    } catch (const Exception& e) {
        throw eTraceFilterError(term, e.what());
    }
    if (value > max)
        throw eTraceFilterError(term, std::string(digits) + " is above " + HexText(max, 0) +
                                          ", the highest " + what);
    return static_cast<uint32_t>(value);
}

uint32_t ParseNumberOf(const std::string& term, const std::string& text, uint32_t max) {
    try {
        return static_cast<uint32_t>(ParseNumber(text, 0, max));
    } catch (const Exception& e) {
        throw eTraceFilterError(term, e.what());
    }
}

bool LooksNumeric(const std::string& text) {
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
}

uint8_t ParseAddress(const std::string& term, const Value& value) {
    const std::string name = Lower(value.Text);
    if (name == "global") return kJ1939GlobalAddress;
    if (name == "null") return kJ1939NullAddress;
    if (value.Quoted || !LooksNumeric(value.Text))
        throw eTraceFilterError(term, "an address is a number (decimal, or hexadecimal with 0x), \"global\" "
                                      "or \"null\"");
    return static_cast<uint8_t>(ParseNumberOf(term, value.Text, 255));
}

} // namespace

TraceFilter TraceFilter::Parse(std::string_view text) {
    TraceFilter filter;
    size_t at = 0;
    while (at < text.size()) {
        if (IsSeparator(text[at])) {
            ++at;
            continue;
        }
        // A term runs to the next separator outside double quotes.
        const size_t begin = at;
        bool quoted = false;
        for (; at < text.size() && (quoted || !IsSeparator(text[at])); ++at)
            if (text[at] == '"') quoted = !quoted;
        const std::string_view term = text.substr(begin, at - begin);
        if (quoted) throw eTraceFilterError(std::string(term), "the quote is not closed");
        filter.Add(term);
    }
    return filter;
}

void TraceFilter::Add(std::string_view written) {
    const std::string term(written);
    Term t{};
    std::string_view rest = written;
    if (rest.starts_with('!')) {
        t.Negated = true;
        rest.remove_prefix(1);
    }
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos)
        throw eTraceFilterError(term, "a term is key=value (id, pgn, sa, da, proto, dir)");
    std::string_view key = rest.substr(0, equals);
    if (key.ends_with('!')) {
        t.Negated = !t.Negated;
        key.remove_suffix(1);
    }
    Value value;
    std::string_view valueText = rest.substr(equals + 1);
    if (valueText.size() >= 2 && valueText.front() == '"' && valueText.back() == '"') {
        valueText = valueText.substr(1, valueText.size() - 2);
        value.Quoted = true;
    }
    if (valueText.find('"') != std::string_view::npos)
        throw eTraceFilterError(term, "quotes go around the whole value");
    value.Text = std::string(valueText);
    if (value.Text.empty()) throw eTraceFilterError(term, "the value is missing");

    const std::string name = Lower(key);
    if (name == "id") {
        t.What = Kind::Id;
        const size_t slash = value.Text.find('/');
        // As cansend writes them: up to 3 digits a standard identifier, more an extended one.
        const std::string_view idDigits = HexDigits(std::string_view(value.Text).substr(0, slash));
        t.Flag = idDigits.size() > 3;
        const uint32_t max = t.Flag ? kExtendedMax : kStandardMax;
        t.Value = ParseIdHex(term, idDigits, max,
                             t.Flag ? "extended identifier" : "standard identifier (up to 3 digits)");
        t.Mask = max;
        if (slash != std::string::npos)
            t.Mask = ParseIdHex(term, HexDigits(std::string_view(value.Text).substr(slash + 1)), max,
                                t.Flag ? "mask of an extended identifier" : "mask of a standard identifier");
    } else if (name == "pgn") {
        t.What = Kind::Pgn;
        t.Value = static_cast<uint32_t>(pgns_.size());
        if (!value.Quoted && LooksNumeric(value.Text)) {
            const uint32_t pgn = ParseNumberOf(term, value.Text, kPgnMax);
            if (!IsPdu2((pgn >> 8) & 0xFF) && (pgn & 0xFF) != 0)
                throw eTraceFilterError(term, "the low byte of a PDU1 PGN is 0: it is the destination (da=)");
            pgns_.push_back({pgn, pgn});
        } else {
            const std::vector<PgnNameRange> named = PgnsNamed(value.Text);
            if (named.empty()) throw eTraceFilterError(term, "no PGN has a name with \"" + value.Text + "\"");
            for (const PgnNameRange& range : named) pgns_.push_back({range.First, range.Last});
        }
        t.Mask = static_cast<uint32_t>(pgns_.size());
    } else if (name == "sa" || name == "da") {
        t.What = name == "sa" ? Kind::Source : Kind::Destination;
        t.Value = ParseAddress(term, value);
    } else if (name == "proto") {
        t.What = Kind::Protocol;
        const std::string protocol = Lower(value.Text);
        if (protocol != "j1939" && protocol != "canopen")
            throw eTraceFilterError(term, "the protocol is j1939 or canopen");
        t.Flag = protocol == "j1939";
    } else if (name == "dir") {
        t.What = Kind::Direction;
        const std::string direction = Lower(value.Text);
        if (direction == "tx" || direction == "ours")
            t.Flag = true;
        else if (direction != "rx" && direction != "others")
            throw eTraceFilterError(term, "the direction is tx (ours) or rx (others)");
    } else {
        throw eTraceFilterError(term, "no such key (id, pgn, sa, da, proto, dir)");
    }
    terms_.push_back(t);
}

bool TraceFilter::Holds(const Term& t, uint32_t id, bool extended, bool ours) const {
    switch (t.What) {
    case Kind::Id:
        return extended == t.Flag && (id & t.Mask) == (t.Value & t.Mask);
    case Kind::Pgn: {
        if (!extended) return false;
        const uint32_t pgn = PgnOf(id);
        for (uint32_t i = t.Value; i < t.Mask; ++i)
            if (pgn >= pgns_[i].First && pgn <= pgns_[i].Last) return true;
        return false;
    }
    case Kind::Source:
        return extended && (id & 0xFF) == t.Value;
    case Kind::Destination:
        return extended && J1939Destination(id) == t.Value;
    case Kind::Protocol:
        return extended == t.Flag;
    case Kind::Direction:
        return ours == t.Flag;
    }
    return false;
}

bool TraceFilter::Matches(uint32_t id, bool extended, bool ours) const {
    for (const Term& term : terms_)
        if (Holds(term, id, extended, ours) == term.Negated) return false;
    return true;
}
