#pragma once
// The settings folder: where the machine-wide settings of a program lie, named after its company and
// executable.
#include <string>

#include "util/errors.h"

class ePathes : public Exception {
public:
    using Exception::Exception;
};

class tPathes {
public:
    tPathes();
    void SetCompany(const std::string& name);
    // The machine-wide application-data folder, company folder, executable base name; created when missing.
    std::string GetSettingsDir();
    // The machine-wide application-data folder: the first absolute entry of XDG_CONFIG_DIRS (relative
    // entries do not count), /etc/xdg when there is none.
    std::string GetShellFolder() const;
    std::string CompanySubPath() const; // "" or "/" + company
    std::string ExeBaseName() const;
    void SetExeBaseName(const std::string& name); // the programs share the window's "pelmora-j1939"
    static void EnsureDir(const std::string& dir);

private:
    std::string FSettingsDir;
    std::string FCompany;
    std::string FExeBaseName;
};
