#include "app/filecheck.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a user other than the owner or root could change this entry; empty when nobody could. A link itself
// has no mode of its own that counts, only its owner (who may replace it in a sticky folder).
std::string Problem(const std::string& path, const struct stat& info) {
    const char* what = S_ISDIR(info.st_mode)   ? "the folder "
                       : S_ISLNK(info.st_mode) ? "the link "
                                               : "the file ";
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return std::string(what) + path + " belongs to another user (uid " + std::to_string(info.st_uid) +
               ")";
    if (S_ISLNK(info.st_mode)) return {};
    const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        return std::string(what) + path + " can be written by " +
               ((info.st_mode & S_IWOTH) != 0 ? "every user" : "its group") + " (mode " +
               Octal(info.st_mode) + ")";
    return {};
}

// The folders from the root down to the one that holds path ("/", "/etc", "/etc/xdg" for /etc/xdg/x.ini).
std::vector<std::string> FoldersAbove(const std::filesystem::path& path) {
    std::vector<std::string> folders;
    std::filesystem::path folder;
    for (auto part = path.begin(); part != path.end(); ++part) {
        if (std::next(part) == path.end()) break;
        folder /= *part;
        folders.push_back(folder.string());
    }
    return folders;
}

} // namespace

std::string UntrustedFileProblem(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return {}; // not there (or not reachable): not read
    struct stat info {};
    // The path as written: its folders, and the owners of the links on it.
    const std::filesystem::path written = std::filesystem::absolute(path);
    for (const std::string& folder : FoldersAbove(written)) {
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            if (std::string problem = Problem(folder, info); !problem.empty()) return problem;
        if (::stat(folder.c_str(), &info) == 0)
            if (std::string problem = Problem(folder, info); !problem.empty()) return problem;
    }
    if (::lstat(written.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        if (std::string problem = Problem(written.string(), info); !problem.empty()) return problem;
    // Where it leads: every folder on the way and the file itself.
    for (const std::string& folder : FoldersAbove(resolved)) {
        if (::stat(folder.c_str(), &info) != 0) return "the folder " + folder + " cannot be examined";
        if (std::string problem = Problem(folder, info); !problem.empty()) return problem;
    }
    if (::stat(resolved, &info) != 0) return {};
    return Problem(resolved, info);
}

bool CreateFolders(const std::string& dir, mode_t mode) {
    std::filesystem::path folder;
    for (const std::filesystem::path& part : std::filesystem::path(dir)) {
        folder /= part;
        if (::mkdir(folder.c_str(), mode) == 0) {
            // mkdir leaves out what the umask masks; the folder gets the mode in full.
            if (::chmod(folder.c_str(), mode) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    std::error_code error;
    return std::filesystem::is_directory(dir, error);
}
