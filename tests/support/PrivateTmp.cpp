/*
 * Moves the calling process into a mount namespace whose /tmp is a new tmpfs, then rebuilds the
 * old content in it entry by entry. The order matters: mounts are made private before anything is
 * unmounted, and the old /tmp is opened and listed before the tmpfs covers it. That open
 * descriptor still reaches the old entries afterwards, which is how each one is put back.
 */
#include "PrivateTmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogName = "mounter-log.log";

// Mount points in /proc/self/mountinfo escape blanks and backslashes as \ooo.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three digits must follow the backslash, so \040 becomes character 32, a blank, and i
        // skips the digits; a shorter tail is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

void DropFuseMounts()
{
    std::ifstream info("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, word;
        fields >> id >> parent >> devno >> root >> point;
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        if (type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0)
            points.push_back(Unescape(point));
    }
    // Deepest first, so that nested mounts go before the ones they sit on.
    for (auto it = points.rbegin(); it != points.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

// Puts the host's entry `name` (reached through the open folder `host`) back under the new /tmp.
void BindBack(int host, const std::string& name)
{
    struct stat st {};
    if (fstatat(host, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    std::string target = "/tmp/" + name;
    // A bind mount would follow a link to its target, so a link is made anew with the same text
    // and owner.
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> link(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = readlinkat(host, name.c_str(), link.data(), link.size());
        if (n >= 0 && static_cast<size_t>(n) < link.size() && symlink(std::string(link.data(), n).c_str(), target.c_str()) == 0)
            lchown(target.c_str(), st.st_uid, st.st_gid);
        return;
    }
    // A bind needs an existing target of the same kind: a folder for a folder, a plain file for
    // anything else, sockets included.
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(target.c_str(), 0700) != 0)
            return;
    } else {
        int fd = open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        close(fd);
    }
    std::string source = "/proc/self/fd/" + std::to_string(host) + "/" + name;
    // On failure the empty placeholder is removed, so it cannot pass for the real entry.
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        S_ISDIR(st.st_mode) ? rmdir(target.c_str()) : unlink(target.c_str());
}

}  // namespace

bool EnterPrivateTmp()
{
    // Private propagation keeps the unmounts and the tmpfs below from spreading to the host's
    // mounts.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    DropFuseMounts();
    // Opened inside the new namespace: a bind takes its source from a mount of the caller's own.
    int host = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (host < 0)
        return false;
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, hence the dup: host must stay open for
    // BindBack.
    if (DIR* list = fdopendir(dup(host))) {
        while (dirent* entry = readdir(list)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != kLogName)
                names.push_back(name);
        }
        closedir(list);
    }
    if (mount("tw-test-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        close(host);
        return false;
    }
    for (const auto& name : names)
        BindBack(host, name);
    close(host);
    return true;
}
