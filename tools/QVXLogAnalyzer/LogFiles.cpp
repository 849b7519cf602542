/*
 * Turns the paths a user picked into the list of log files to offer. A picked log is listed
 * directly; a picked cabinet is expanded by a separate process into a folder beside it, and that
 * folder is scanned for logs. Both ways append to one list, and its size is checked before each
 * picked path and each scanned name, so kMaxLogFiles covers them together. Picked files that
 * cannot be opened, and logs too large to hold, are reported to the caller, while failures during
 * expansion or scanning just add nothing.
 */
#include "LogFiles.h"

#include "LogStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvxlog {

namespace {

// std::tolower is undefined for negative values other than EOF, which bytes above 127 become where
// char is signed; hence the cast to unsigned char.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string_view BaseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Puts the working directory in front of a relative path, leaving any . or .. in it. If that
// directory cannot be found out, the path comes back still relative.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    std::string folder;
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            return path;
        buffer.resize(buffer.size() * 2);
    }
    folder = buffer.data();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + path;
}

bool Full(const std::vector<LogFileEntry>* files) {
    return files->size() >= kMaxLogFiles;
}

// Reads all names and closes the folder before going deeper, so the recursion holds one directory
// open at a time. A folder that cannot be opened adds nothing.
void Scan(const std::string& folder, int depth, std::vector<LogFileEntry>* files) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The pattern filters folders as well as files: a subfolder qvx.log.d is entered, one
        // called logs is not.
        if (MatchesLogPattern(name))
            names.emplace_back(name);
    }
    ::closedir(dir);
    // The order a folder listing gives: by name without case.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::string la = Lower(a), lb = Lower(b);
        // Names that differ only in case fall back to byte order, which keeps the order fixed:
        // QVX.log comes before qvx.log.
        return la != lb ? la < lb : a < b;
    });
    for (const std::string& name : names) {
        if (Full(files))
            return;
        std::string path = folder;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
        struct stat st {};
        // Links are not followed: an archive or a user cannot point the scan
        // elsewhere.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The starting folder has depth 0, so folders down to depth kMaxScanDepth are read and
            // deeper ones are skipped.
            if (depth < kMaxScanDepth)
                Scan(path, depth + 1, files);
            continue;
        }
        if (S_ISREG(st.st_mode) && name.find(".log") != std::string::npos)
            files->push_back(LogFileEntry{name, path});
    }
}

} // namespace

// Runs argv[0], which must be a path since PATH is not searched, and waits for it to end. True
// means that the process ended, by exit or by signal, not that it succeeded.
bool RunHidden(const std::vector<std::string>& argv) {
    if (argv.empty())
        return false;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The child carries these actions out in the order they are added: descriptor 1 must be open
    // on /dev/null before 2 is made a copy of it.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return false;
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // No other descriptor of the analyzer reaches the expander.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait; without the retry the caller would go on while the child is
    // still writing.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) || WIFSIGNALED(status);
}

// /t/A.CAB gives /t/A. A name that is nothing but .cab would leave only the parent folder, so it
// takes the suffix instead, as does a name like a.cab.1.
std::string CabFolderFor(const std::string& cabinet) {
    std::string_view name = BaseName(cabinet);
    if (name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".cab")
        return cabinet.substr(0, cabinet.size() - 4);
    return cabinet + ".extracted";
}

void ExpandCabFile(const std::string& cabinet, std::vector<LogFileEntry>* files) {
    const std::string path = Absolute(cabinet);
    const std::string folder = CabFolderFor(path);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return;
    // An existing folder is fine; a link by that name is not followed.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // The archive is untrusted: it is decompressed in another process, which
    // keeps every member inside the folder.  The result is of no matter: a
    // failed expansion leaves nothing to scan.
    RunHidden({kCabExtractPath, "-q", "-s", "-F", "qvx.log*", "-d", folder, path});
    // Scans the whole folder, so matching logs already there from an earlier expansion are listed
    // too.
    ScanLogFolder(folder, files);
}

bool MatchesLogPattern(std::string_view name) {
    static constexpr std::string_view kStem = "qvx.log";
    const std::string lower = Lower(name);
    // A hit counts only at the end of the name or before a dot, so old_QVX.log.1 matches and
    // qvx.log2 does not. After a failed hit the search goes on: in qvx.logs.qvx.log the one at 0
    // is followed by s, but the one at 9 ends the name.
    for (size_t at = lower.find(kStem); at != std::string::npos; at = lower.find(kStem, at + 1)) {
        size_t after = at + kStem.size();
        if (after == lower.size() || lower[after] == '.')
            return true;
    }
    return false;
}

void ScanLogFolder(const std::string& folder, std::vector<LogFileEntry>* files) {
    Scan(folder, 0, files);
}

// Keeps the order of the picks and stops without a refusal once the list is full. refused may be
// null.
std::vector<LogFileEntry> CollectLogFiles(const std::vector<std::string>& picked,
                                          std::vector<std::string>* refused) {
    std::vector<LogFileEntry> files;
    for (const std::string& picked_path : picked) {
        if (Full(&files))
            break;
        const std::string path = Absolute(picked_path);
        ReadFailure why = ReadFailure::OpenFailed;
        size_t size = 0;
        // Opened only to learn whether the file can be read and how large it is; the descriptor is
        // closed again before the name is looked at.
        int fd = OpenRegularFile(path, &why, &size);
        if (fd < 0) {
            if (refused != nullptr)
                refused->push_back(path + ": " +
                                   (why == ReadFailure::NotRegular ? kNotRegularFile : std::strerror(errno)));
            continue;
        }
        ::close(fd);
        std::string name(BaseName(path));
        if (name.find(".log") != std::string::npos) {
            // A log that could never be loaded is not listed.
            if (size > HoldableBytes()) {
                if (refused != nullptr)
                    refused->push_back(path + ": " + TooLargeText(size));
                continue;
            }
            // A name with neither .log nor .cab in it is passed over without a refusal.
            files.push_back(LogFileEntry{name, path});
        } else if (Lower(name).find(".cab") != std::string::npos) {
            ExpandCabFile(path, &files);
        }
    }
    return files;
}

} // namespace qvxlog
