#include "app/paths.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "app/filecheck.h"
#include "util/text.h"

tPathes::tPathes() {
    SetCompany("Vexlor Produktion");
}

void tPathes::SetCompany(const std::string& name) {
    FCompany = Trim(name);
    FSettingsDir.clear();
}

std::string tPathes::GetSettingsDir() {
    if (!Trim(FSettingsDir).empty()) return FSettingsDir;
    std::string base = GetShellFolder();
    while (!base.empty() && base.back() == '/') base.pop_back(); // "/" itself adds no separator of its own
    FSettingsDir = base + CompanySubPath() + "/" + ExeBaseName();
    EnsureDir(FSettingsDir);
    return FSettingsDir;
}

std::string tPathes::GetShellFolder() const {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (dirs != nullptr) {
        std::istringstream list(dirs);
        std::string entry;
        while (std::getline(list, entry, ':')) {
            entry = Trim(entry);
            // Relative entries are invalid and ignored.
            if (!entry.empty() && entry[0] == '/') return entry;
        }
    }
    return "/etc/xdg";
}

std::string tPathes::CompanySubPath() const {
    const std::string company = Trim(FCompany);
    return company.empty() ? std::string() : "/" + company;
}

std::string tPathes::ExeBaseName() const {
    if (!FExeBaseName.empty()) return FExeBaseName;
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return Trim(exe.stem().string());
}

void tPathes::SetExeBaseName(const std::string& name) {
    FExeBaseName = Trim(name);
    FSettingsDir.clear(); // the folder is named after it
}

void tPathes::EnsureDir(const std::string& dir) {
    if (Trim(dir).empty()) throw ePathes("Leerer Verzeichnis-String");
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) return;
    // 0755 whatever the umask, as the installation makes them: only their owner may change the settings.
    if (!CreateFolders(dir, 0755)) throw ePathes("Kann " + dir + " nicht anlegen");
}
