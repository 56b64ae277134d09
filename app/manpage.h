#pragma once
// Man pages in roff (the man macros), made from the option tables that drive the parsers and --help.
#include <string>
#include <vector>

#include "app/options.h"

// Plain text as roff: backslashes and a leading "." or "'" escaped, characters beyond ASCII as \[uXXXX],
// and the hyphens of options and program names ("--node", "pelmora-j1939-cli") as minus signs, so that
// they can be copied from the page. literal: every hyphen is a minus sign (a command, an option's value).
std::string RoffText(const std::string& text, bool literal = false);
// A synopsis as roff: options in bold, placeholders (upper-case words: N, FILE.mch) in italics.
std::string RoffSynopsis(const std::string& text);

class ManPage {
public:
    // The page of section 1: its title line names the program, the date and the package's name and version.
    ManPage(const std::string& program, const std::string& date, const std::string& source);
    // .SH, and .SS with a literal title (a command's name)
    void Section(const std::string& title);
    void Subsection(const std::string& title);
    // Paragraphs, one per line of text.
    void Paragraphs(const std::string& text);
    // An option and its text as a tagged paragraph.
    void Option(const OptionSpec& option);
    // A tagged paragraph: the tag as roff, the text as plain text.
    void Item(const std::string& roffTag, const std::string& text);
    // Roff as it is (a synopsis line, a .RS/.RE block).
    void Raw(const std::string& roff);
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// NAME ("pelmora-j1939-sim \- summary") and SYNOPSIS, the program's name and its options.
void OpeningSections(ManPage& page, const ProgramSpec& program);
// EXIT STATUS, the exit codes as tagged paragraphs, and the program's text sections (FILES, SEE ALSO).
void ClosingSections(ManPage& page, const ProgramSpec& program);
// The page of a program of one command: NAME, SYNOPSIS, DESCRIPTION, a section per option group, EXIT
// STATUS and the program's text sections.
std::string ProgramManPage(const ProgramSpec& program, const std::string& date, const std::string& source);
