#include "app/filecheck.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/errors.h"

namespace {

// The file a save writes: a symbolic link is followed to the file it names (also when that file does not
// exist yet), so that the link stays a link. Relative link targets count from the link's folder.
QString SaveTarget(const QString& path) {
    QFileInfo info(path);
    for (int depth = 0; info.isSymLink(); ++depth) {
        if (depth == 40) return {}; // a loop of links
        info = QFileInfo(info.symLinkTarget());
    }
    return info.absoluteFilePath();
}

// What an existing save target is when it is not a regular file ("a FIFO", "a folder", ...); empty for a
// regular file and for a target that does not exist yet.
std::string SpecialFileKind(const QString& target) {
    struct stat info {};
    if (::stat(QFile::encodeName(target).constData(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    if (S_ISCHR(info.st_mode)) return "a character device";
    if (S_ISBLK(info.st_mode)) return "a block device";
    return "a special file";
}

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

// The file a save of path writes, or Exception when the save must not try: a loop of links, or a device, a
// FIFO, a socket or a folder, which would be replaced by a regular file and is left alone.
QString CheckedSaveTarget(const std::string& path) {
    const QString target = SaveTarget(QFile::decodeName(path.c_str()));
    if (target.isEmpty())
        throw Exception("Cannot create file \"" + path + "\": too many levels of symbolic links");
    if (const std::string kind = SpecialFileKind(target); !kind.empty())
        throw Exception("Cannot create file \"" + path + "\": it is " + kind +
                        ", not a regular file; nothing was replaced");
    return target;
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

void CheckSaveTarget(const std::string& path) {
    CheckedSaveTarget(path);
}

void SaveFileAtomically(const std::string& path, const std::string& content, std::optional<mode_t> mode) {
    // QSaveFile writes beside the target and renames only when every byte is on disk; a failure leaves the
    // target as it was. The replaced file keeps its permissions.
    const QString target = CheckedSaveTarget(path);
    QSaveFile file(target);
    // Unbuffered: QSaveFile::commit() does not report a failed flush of its buffer (a full disk, the file
    // size limit), so every write goes to the file at once and a short one is seen here.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw Exception("Cannot create file \"" + path + "\": " + file.errorString().toStdString());
    const auto size = static_cast<qint64>(content.size());
    for (qint64 done = 0; done < size;) {
        const qint64 written = file.write(content.data() + done, size - done);
        if (written <= 0)
            throw Exception("Cannot write file \"" + path + "\": " + file.errorString().toStdString());
        done += written;
    }
    if (mode && ::fchmod(file.handle(), *mode) != 0)
        throw Exception("Cannot write file \"" + path + "\": " + std::strerror(errno));
    if (!file.commit())
        throw Exception("Cannot write file \"" + path + "\": " + file.errorString().toStdString());
}
