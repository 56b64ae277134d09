// Man pages in roff from the option tables.
#include "app/manpage.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\n' || c == '\t';
}

// Whether the hyphens of the word that starts at text[at] are minus signs: an option ("--node", "-o") or a
// program of this package.
bool IsMinusWord(const std::string& text, std::size_t at) {
    while (at < text.size() && (text[at] == '(' || text[at] == '[' || text[at] == '"' || text[at] == '\''))
        ++at;
    if (text.compare(at, 8, "pelmora-") == 0) return true;
    return at + 1 < text.size() && text[at] == '-' &&
           (text[at + 1] == '-' || std::isalnum(static_cast<unsigned char>(text[at + 1])) != 0);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string OptionTag(const OptionSpec& option) {
    std::string tag;
    std::istringstream names(option.Name);
    for (std::string name; std::getline(names, name, ',');) {
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        tag += (tag.empty() ? "" : ", ") + ("\\fB" + RoffText(name, true) + "\\fR");
    }
    if (option.Value != nullptr) tag += " \\fI" + RoffText(option.Value, true) + "\\fR";
    return tag;
}

} // namespace

std::string RoffText(const std::string& text, bool literal) {
    std::string out;
    bool minusWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i == 0 || IsBlank(text[i - 1])) minusWord = literal || IsMinusWord(text, i);
        if ((i == 0 || text[i - 1] == '\n') && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && minusWord) {
            out += "\\-";
        } else if (c >= 0x80) {
            // One UTF-8 sequence as its code point.
            const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            uint32_t code = c & (0x7F >> length);
            for (int k = 1; k < length && i + 1 < text.size(); ++k)
                code = (code << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\[u%04X]", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string RoffSynopsis(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    long depth = 0; // brackets open before the word: it stays on the line of the one before
    for (std::string word; in >> word;) {
        // The brackets around the word and "..." after it are not styled; those inside it are ("ID[/MASK]").
        std::size_t begin = 0, end = word.size();
        while (begin < end && (word[begin] == '[' || word[begin] == '(')) ++begin;
        const auto open = [&] { return std::count(word.begin() + begin, word.begin() + end, '['); };
        const auto closed = [&] { return std::count(word.begin() + begin, word.begin() + end, ']'); };
        while (end > begin && (word[end - 1] == '.' || word[end - 1] == ',' || word[end - 1] == ')' ||
                               (word[end - 1] == ']' && closed() > open())))
            --end;
        const std::string core = word.substr(begin, end - begin);
        std::string styled = RoffText(core, true);
        if (core.size() > 1 && core[0] == '-')
            styled = "\\fB" + styled + "\\fR";
        else if (!core.empty() && std::isupper(static_cast<unsigned char>(core[0])) != 0)
            styled = "\\fI" + styled + "\\fR";
        out += (out.empty() ? ""
                : depth > 0 ? "\\ "
                            : " ") +
               word.substr(0, begin) + styled + RoffText(word.substr(end));
        depth += std::count(word.begin(), word.end(), '[') - std::count(word.begin(), word.end(), ']');
    }
    return out;
}

ManPage::ManPage(const std::string& program, const std::string& date, const std::string& source) {
    text_ = ".TH " + RoffText(Upper(program), true) + " 1 \"" + date + "\" \"" + RoffText(source) +
            "\" \"User Commands\"\n" +
            // Left-aligned and without hyphenation: options, paths and names stay whole.
            ".ad l\n.nh\n";
}

void ManPage::Section(const std::string& title) {
    text_ += ".SH \"" + RoffText(Upper(title)) + "\"\n";
}

void ManPage::Subsection(const std::string& title) {
    text_ += ".SS \"" + RoffText(title, true) + "\"\n";
}

void ManPage::Paragraphs(const std::string& text) {
    for (const std::string& line : Lines(text)) text_ += ".PP\n" + RoffText(line) + "\n";
}

void ManPage::Option(const OptionSpec& option) {
    Item(OptionTag(option), option.Help);
}

void ManPage::Item(const std::string& roffTag, const std::string& text) {
    text_ += ".TP\n" + roffTag + "\n";
    bool first = true;
    for (const std::string& line : Lines(text)) {
        text_ += (first ? "" : ".IP\n") + RoffText(line) + "\n";
        first = false;
    }
}

void ManPage::Raw(const std::string& roff) {
    text_ += roff;
    if (!roff.empty() && roff.back() != '\n') text_ += "\n";
}

void OpeningSections(ManPage& page, const ProgramSpec& program) {
    page.Section("Name");
    page.Raw(RoffText(program.Name) + " \\- " + RoffText(program.Summary));
    page.Section("Synopsis");
    page.Raw(".B " + RoffText(program.Name) + "\n" + RoffSynopsis(ProgramSynopsis(program)));
}

void ClosingSections(ManPage& page, const ProgramSpec& program) {
    if (!program.ExitCodes.empty()) {
        page.Section("Exit status");
        for (const auto& [code, meaning] : program.ExitCodes)
            page.Item("\\fB" + std::to_string(code) + "\\fR", meaning);
    }
    for (const TextSection& section : program.Sections) {
        page.Section(section.ManTitle);
        page.Paragraphs(section.Text);
    }
}

std::string ProgramManPage(const ProgramSpec& program, const std::string& date, const std::string& source) {
    ManPage page(program.Name, date, source);
    OpeningSections(page, program);
    page.Section("Description");
    page.Paragraphs(program.Description);
    for (const OptionGroup& group : program.Groups) {
        page.Section(group.Title);
        page.Paragraphs(group.Intro);
        for (const OptionSpec& option : group.Options) page.Option(option);
    }
    ClosingSections(page, program);
    return page.Text();
}
