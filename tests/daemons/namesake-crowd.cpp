// Another user's crowd of look-alikes of a device node: run as that user, it makes a user and
// mount namespace of its own with a tmpfs over /dev, a regular file named like the node whose
// inode number is the node's (tmpfs numbers its files in order), MOUNTS bind mounts with long
// paths (so that its mount table is megabytes long) and DESCRIPTORS descriptors of that file.
// Prints "ready" once all is in place, then waits until it is ended.
//   namesake-crowd NODE INODE DESCRIPTORS MOUNTS
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool WriteText(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

int Fail(const char* what)
{
    perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const std::string node = argv[1];
    const ino_t inode = strtoull(argv[2], nullptr, 10);
    const int descriptors = atoi(argv[3]);
    const int mounts = atoi(argv[4]);
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return Fail("unshare");
    if (!WriteText("/proc/self/setgroups", "deny") || !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return Fail("id maps");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
        return Fail("tmpfs over /dev");
    // Files are made until one has the node's number.
    for (int k = 0;; ++k) {
        const std::string path = "/dev/.f" + std::to_string(k);
        const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0)
            return Fail("a file in /dev");
        close(fd);
        if (st.st_ino == inode) {
            if (rename(path.c_str(), node.c_str()) != 0)
                return Fail("rename");
            break;
        }
        unlink(path.c_str());
        if (st.st_ino > inode) {
            fprintf(stderr, "inode %llu passed %llu\n", static_cast<unsigned long long>(st.st_ino),
                    static_cast<unsigned long long>(inode));
            return 1;
        }
    }
    // Four levels of 200 characters each: every mount adds a line of about a kilobyte.
    const std::string level(200, 'x');
    std::string deep = "/dev/.m";
    mkdir(deep.c_str(), 0755);
    mkdir("/dev/.b", 0755);
    for (int i = 0; i < 3; ++i) {
        deep += "/" + level;
        mkdir(deep.c_str(), 0755);
    }
    for (int i = 0; i < mounts; ++i) {
        const std::string point = deep + "/" + level + std::to_string(i);
        if (mkdir(point.c_str(), 0755) != 0 || mount("/dev/.b", point.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return Fail("bind mount");
    }
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> held;
    for (int i = 0; i < descriptors; ++i) {
        const int fd = open(node.c_str(), O_RDONLY);
        if (fd < 0)
            return Fail("open");
        held.push_back(fd);
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}
