#pragma once
// Files that configure the programs, and the folders they lie in: who besides their owner could change them.
#include <optional>
#include <string>
#include <sys/types.h>

// Why the file at path must not be used, as a text that names the file or folder at fault; empty when it
// may be used, and when it does not exist. As ssh does with its configuration, the file and every folder
// on its way are refused when a user other than its owner or root could change them: they belong to a user
// who is neither root nor the one who runs the program, or their group or others may write them. A folder
// that others may write passes only with its sticky bit (such as /tmp), where nobody but an entry's owner
// can replace the entry, and the entry is checked in turn. Symbolic links are followed: the folders of the
// path as written, the owners of the links on it and the folders of the file they lead to are all checked.
std::string UntrustedFileProblem(const std::string& path);

// Creates the folder dir and every missing folder above it with exactly this mode, whatever the umask;
// folders that exist keep theirs. False when dir is not a folder afterwards.
bool CreateFolders(const std::string& dir, mode_t mode);

// Saves content at path as a whole or not at all: written beside the target and renamed over it only when
// every byte is on disk. A symbolic link is followed (also to a file that does not exist yet) and stays a
// link; a target that exists and is not a regular file (a device, a FIFO, a socket, a folder) is refused and
// left alone. The replaced file keeps its permissions unless mode is given. Raises Exception with the path
// and the reason.
void SaveFileAtomically(const std::string& path, const std::string& content,
                        std::optional<mode_t> mode = std::nullopt);

// Raises the Exception with which SaveFileAtomically(path, ...) would refuse its target before writing
// anything (a loop of links, a target that is not a regular file), so that a command can refuse it before it
// does the work whose result it saves.
void CheckSaveTarget(const std::string& path);
