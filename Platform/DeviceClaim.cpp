#include "DeviceClaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotedFolder = "/run/stelvane";
// How long a claim held by a mount that is ending is waited for: its last flush of the device,
// which a slow device or a busy machine can draw out.
constexpr auto kEndingWait = 10s;
constexpr auto kEndingPoll = 50ms;
// What a noted claim's file says: its holder's kind and, for a writer, its device. "writer" and
// "ending" are of one length, so that the change is one write of that word.
constexpr char kWriter[] = "writer";
constexpr char kEnding[] = "ending";
constexpr char kReader[] = "reader";

// The whole file, from its first byte to any end it may grow to.
struct flock WholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// `length` bytes from `start`; a length of 0 runs to any end the file may grow to.
struct flock FileRange(short type, off_t start, off_t length)
{
    struct flock lock = WholeFile(type);
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

std::string ImageName(unsigned major, unsigned minor, unsigned long long inode)
{
    return "image-" + std::to_string(major) + "-" + std::to_string(minor) + "-" + std::to_string(inode);
}

// The file a loop device serves, as the loop driver holds it: its file system's device and its inode
// number (the driver gives the device number in the kernel's own encoding); the loop device; and
// for a partition of a loop device, the bytes of the file it spans.
struct Backing {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    dev_t loop = 0;
    bool partition = false;
    off_t start = 0;
    off_t length = 0;
};

std::string ReadSmallFile(const std::string& path);

std::optional<Backing> LoopStatus(int fd, dev_t loop)
{
    loop_info64 info {};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return std::nullopt;  // bound to nothing
    const unsigned long long dev = info.lo_device;
    Backing backing;
    backing.major = static_cast<unsigned>((dev >> 8) & 0xfff);
    backing.minor = static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00));
    backing.inode = info.lo_inode;
    backing.loop = loop;
    backing.start = info.lo_offset > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<off_t>(info.lo_offset);
    return backing;
}

// A partition of a loop device (loop0p1, as a disk image with a partition table gives): the loop
// device it lies on, from sysfs, and the part of that device's file it spans. Two loop devices over
// one disk image give two partitions over the same bytes.
std::optional<Backing> LoopPartitionBacking(const struct stat& st)
{
    const std::string sys =
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const std::string start = ReadSmallFile(sys + "/start"), size = ReadSmallFile(sys + "/size");
    const std::string parent = ReadSmallFile(sys + "/../dev");
    unsigned parentMajor = 0, parentMinor = 0;
    unsigned long long first = 0, sectors = 0;
    if (access((sys + "/partition").c_str(), F_OK) != 0 || sscanf(parent.c_str(), "%u:%u", &parentMajor, &parentMinor) != 2 ||
        parentMajor != LOOP_MAJOR || sscanf(start.c_str(), "%llu", &first) != 1 || sscanf(size.c_str(), "%llu", &sectors) != 1)
        return std::nullopt;
    // The loop device's node, taken only when it is that device (sysfs counts in 512-byte sectors).
    char resolved[PATH_MAX];
    if (!realpath((sys + "/..").c_str(), resolved))
        return std::nullopt;
    const char* name = strrchr(resolved, '/');
    if (!name || strncmp(name + 1, "loop", 4) != 0 || strchr(name + 1, '.'))
        return std::nullopt;
    const UniqueFd loop(open((std::string("/dev") + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat node {};
    if (loop.get() < 0 || fstat(loop.get(), &node) != 0 || !S_ISBLK(node.st_mode) ||
        node.st_rdev != makedev(parentMajor, parentMinor))
        return std::nullopt;
    std::optional<Backing> backing = LoopStatus(loop.get(), node.st_rdev);
    constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) / 512;
    if (!backing || first > kLimit || sectors > kLimit || first * 512 > static_cast<unsigned long long>(LLONG_MAX - backing->start))
        return std::nullopt;
    backing->partition = true;
    backing->start += static_cast<off_t>(first * 512);
    backing->length = static_cast<off_t>(sectors * 512);
    return backing;
}

std::optional<Backing> LoopBacking(int fd, const struct stat& st)
{
    if (major(st.st_rdev) == LOOP_MAJOR)
        return LoopStatus(fd, st.st_rdev);
    return LoopPartitionBacking(st);
}

std::string ReadSmallFile(const std::string& path)
{
    char text[PATH_MAX + 1] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = read(fd, text, PATH_MAX);
    close(fd);
    std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (const size_t end = line.find('\n'); end != std::string::npos)
        line.resize(end);
    return line;
}

// The loop device's backing file, reopened by the path the loop driver gives for it and taken only
// when it is that very file; -1 when it cannot be reached (removed, out of this mount namespace, not
// the caller's to open). For writing when `write` and the caller may.
int OpenBacking(const Backing& backing, bool write)
{
    char sysfs[64];
    snprintf(sysfs, sizeof sysfs, "/sys/dev/block/%u:%u/loop/backing_file", major(backing.loop), minor(backing.loop));
    const std::string path = ReadSmallFile(sysfs);
    if (path.empty())
        return -1;
    const int found = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (found < 0)
        return -1;
    struct stat st {};
    const bool same = fstat(found, &st) == 0 && S_ISREG(st.st_mode) && major(st.st_dev) == backing.major &&
                      minor(st.st_dev) == backing.minor && st.st_ino == backing.inode;
    int file = -1;
    if (same) {
        char reopen[64];
        snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", found);
        const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        if (write)
            file = open(reopen, O_RDWR | flags);
        if (file < 0)
            file = open(reopen, O_RDONLY | flags);
    }
    close(found);
    return file;
}

// Takes the record lock of a writer (F_WRLCK) or a reader (F_RDLCK) over `length` bytes of the
// image file from `start` (0, 0: the whole file). Only another writer's lock refuses it: a read lock
// is anyone's who may read the file, and is passed over (our lock is then not taken). False only
// when a write lock holds those bytes.
bool LockImage(int fd, bool exclusive, off_t start = 0, off_t length = 0)
{
    struct flock lock = FileRange(exclusive ? F_WRLCK : F_RDLCK, start, length);
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    if (errno != EAGAIN && errno != EACCES)
        return true;  // a file not open for writing, a file system without locks: nothing to take
    struct flock writers = FileRange(F_RDLCK, start, length);
    return fcntl(fd, F_OFD_GETLK, &writers) == 0 && writers.l_type == F_UNLCK;
}

enum class Knowledge { No, Yes, Unknown };

// Whether another program has the image file open for writing: a read lease is granted only while
// nobody has (`fd` itself is read-only). It is given back at once; a writer opening the file in
// between would break it, and SIGIO, whose default ends the process, is not wanted for that.
Knowledge OpenForWritingElsewhere(int fd)
{
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &previous);
    Knowledge known = Knowledge::No;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    else
        known = errno == EAGAIN ? Knowledge::Yes : Knowledge::Unknown;
    sigaction(SIGIO, &previous, nullptr);
    return known;
}

// A read-write loop device bound to the image file, from sysfs (which every user may read): for a
// caller that may not take a lease (not the file's owner), what most often has an image open for
// writing. "" when there is none.
std::string ReadWriteLoopOver(const struct stat& image)
{
    DIR* dir = opendir("/sys/block");
    if (!dir)
        return {};
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 4, "loop") != 0)
            continue;
        const std::string path = ReadSmallFile("/sys/block/" + name + "/loop/backing_file");
        struct stat st {};
        if (path.empty() || stat(path.c_str(), &st) != 0 || st.st_dev != image.st_dev || st.st_ino != image.st_ino)
            continue;
        if (ReadSmallFile("/sys/block/" + name + "/ro") == "0") {
            found = "/dev/" + name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Root's folder of noted claims, made when missing; -1 (errno) when it is not a folder of root's
// alone.
int OpenNotedFolder()
{
    if (mkdir(kNotedFolder, 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = open(kNotedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != 0 || ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string ReadNote(int fd)
{
    char text[PATH_MAX + 16] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string note(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (const size_t end = note.find('\n'); end != std::string::npos)
        note.resize(end);
    return note;
}

// The note's file is still the one of that name: a holder letting go removes it, and a later one
// makes a new file.
bool StillNamed(int folder, const std::string& name, int fd)
{
    struct stat mine {}, named {};
    return fstat(fd, &mine) == 0 && fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_ino == mine.st_ino && named.st_dev == mine.st_dev;
}

}  // namespace

bool ClaimedDevice::Open(const char* path, bool readOnly, DeviceClaim claim)
{
    Close();
    m_conflict = ClaimConflict::None;
    m_holder.clear();
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    bool opened = false;
    if (claim == DeviceClaim::None) {
        // O_NONBLOCK keeps a FIFO given as the device from blocking the open.
        m_fd = UniqueFd(open(path, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        opened = m_fd.get() >= 0 && fstat(m_fd.get(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
        if (m_fd.get() >= 0 && !opened)
            errno = ENODEV;
    } else {
        opened = Claim(path, readOnly, claim);
    }
    int flags = 0;
    if (opened && ((flags = fcntl(m_fd.get(), F_GETFL)) < 0 || fcntl(m_fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0))
        opened = false;
    if (!opened) {
        const int error = errno;
        Close();
        errno = error;
    }
    return opened;
}

bool ClaimedDevice::Claim(const char* path, bool readOnly, DeviceClaim claim)
{
    m_exclusive = claim == DeviceClaim::Exclusive;
    // Looked at read-only first: what the path is and which volume it reaches, and for an image file
    // whether another program writes it, before a writing open of ours would count as one.
    UniqueFd look(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (look.get() < 0 || fstat(look.get(), &st) != 0)
        return false;
    const bool block = S_ISBLK(st.st_mode);
    m_block = block;
    if (!block && !S_ISREG(st.st_mode)) {
        errno = ENODEV;
        return false;
    }
    const std::optional<Backing> backing = block ? LoopBacking(look.get(), st) : std::nullopt;
    std::string volume;
    if (backing)
        volume = ImageName(backing->major, backing->minor, backing->inode) +
                 (backing->partition ? "-at-" + std::to_string(backing->start) : std::string());
    else if (block)
        volume = "device-" + std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev));
    else
        volume = ImageName(major(st.st_dev), minor(st.st_dev), st.st_ino);
    if (geteuid() == 0 && !Note(volume, path))
        return false;

    if (!block && m_exclusive) {
        const Knowledge writing = OpenForWritingElsewhere(look.get());
        if (writing == Knowledge::Yes)
            return Refuse(ClaimConflict::OpenForWriting);
        if (writing == Knowledge::Unknown) {
            if (std::string loop = ReadWriteLoopOver(st); !loop.empty())
                return Refuse(ClaimConflict::OpenForWriting, loop);
        }
    }

    // The device itself, reopened through the descriptor looked at (the path may name something
    // else by now). O_EXCL on a block device: busy while it is mounted or claimed elsewhere.
    if (readOnly && !m_exclusive) {
        m_fd = UniqueFd(look.release());
    } else {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", look.get());
        int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        if (block && m_exclusive)
            flags |= O_EXCL;
        m_fd = UniqueFd(open(self, flags));
        if (m_fd.get() < 0)
            return errno == EBUSY ? Refuse(ClaimConflict::DeviceBusy) : false;
    }
    if (block) {
        if (flock(m_fd.get(), (m_exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return Refuse(ClaimConflict::DeviceBusy);
        if (backing) {
            // The backing file carries a loop device's claim too, for mounts of the image by its path
            // that other users run: they cannot see root's note.
            m_backing = UniqueFd(OpenBacking(*backing, m_exclusive));
            if (m_backing.get() >= 0 && !LockImage(m_backing.get(), m_exclusive, backing->partition ? backing->start : 0,
                                                   backing->partition ? backing->length : 0))
                return Refuse(ClaimConflict::WriteLocked);
        }
        return true;
    }
    return LockImage(m_fd.get(), m_exclusive) || Refuse(ClaimConflict::WriteLocked);
}

bool ClaimedDevice::Note(const std::string& volume, const char* device)
{
    UniqueFd folder(OpenNotedFolder());
    if (folder.get() < 0)
        return Refuse(ClaimConflict::Unnoted, strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + kEndingWait;
    for (;;) {
        UniqueFd note(openat(folder.get(), volume.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (note.get() < 0)
            return Refuse(ClaimConflict::Unnoted, strerror(errno));
        if (flock(note.get(), (m_exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return Refuse(ClaimConflict::Unnoted, strerror(errno));
            const std::string text = ReadNote(note.get());
            // A writer ending, or the last reader letting go (it takes the lock alone to remove it).
            const bool ending = text.compare(0, sizeof kEnding - 1, kEnding) == 0 ||
                                (!m_exclusive && text.compare(0, sizeof kReader - 1, kReader) == 0);
            if (ending && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kEndingPoll);
                continue;
            }
            const std::string holder = text.size() > sizeof kWriter ? text.substr(sizeof kWriter) : std::string();
            if (ending)
                return Refuse(ClaimConflict::Ending, holder);
            if (text.compare(0, sizeof kReader - 1, kReader) == 0)
                return Refuse(ClaimConflict::Reader);
            return Refuse(ClaimConflict::Writer, holder);
        }
        if (!StillNamed(folder.get(), volume, note.get())) {
            if (std::chrono::steady_clock::now() >= deadline)
                return Refuse(ClaimConflict::Ending);
            continue;
        }
        const std::string text = m_exclusive ? std::string(kWriter) + " " + device + "\n" : std::string(kReader) + "\n";
        if (m_exclusive && ftruncate(note.get(), 0) != 0) {
        }
        if (pwrite(note.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        }
        if (!m_exclusive && ftruncate(note.get(), static_cast<off_t>(text.size())) != 0) {
        }
        m_folder = std::move(folder);
        m_noted = std::move(note);
        m_notedName = volume;
        return true;
    }
}

bool ClaimedDevice::Refuse(ClaimConflict conflict, std::string holder)
{
    m_conflict = conflict;
    m_holder = std::move(holder);
    errno = EBUSY;
    return false;
}

std::string ClaimedDevice::DescribeConflict() const
{
    const std::string through = m_holder.empty() ? "" : " (through " + m_holder + ")";
    switch (m_conflict) {
    case ClaimConflict::None:
        return {};
    case ClaimConflict::DeviceBusy:
        return "it is mounted, or another program holds it";
    case ClaimConflict::Writer:
        return "another mount or check writes it" + through;
    case ClaimConflict::WriteLocked:
        return "a mount, a check or another program that writes it holds a write lock on it";
    case ClaimConflict::Reader:
        return "a read-only mount reads it";
    case ClaimConflict::OpenForWriting:
        return m_holder.empty() ? "another program, or a loop device, has it open for writing"
                                : "the loop device " + m_holder + " over it has it open for writing";
    case ClaimConflict::Ending:
        return "a mount of it" + through + " is still ending";
    case ClaimConflict::Unnoted:
        return std::string(kNotedFolder) + " cannot be used (" + m_holder + "); it must be a folder of root's alone";
    }
    return {};
}

void ClaimedDevice::MarkEnding()
{
    if (m_exclusive) {
        if (m_noted.get() >= 0 && pwrite(m_noted.get(), kEnding, sizeof kEnding - 1, 0) < 0) {
        }
        return;
    }
    // A reader reads nothing more that matters: it lets go of its claims at once, for a writer that
    // comes now.
    if (m_fd.get() < 0)
        return;
    struct flock unlock = WholeFile(F_UNLCK);
    if (m_block)
        flock(m_fd.get(), LOCK_UN);
    else
        fcntl(m_fd.get(), F_OFD_SETLK, &unlock);
    if (m_backing.get() >= 0)
        fcntl(m_backing.get(), F_OFD_SETLK, &unlock);
    ReleaseNote();
}

void ClaimedDevice::ReleaseNote()
{
    if (m_noted.get() >= 0) {
        // The last holder removes the note: a writer holds it alone; a reader when it can take it alone.
        if ((m_exclusive || flock(m_noted.get(), LOCK_EX | LOCK_NB) == 0) &&
            StillNamed(m_folder.get(), m_notedName, m_noted.get()))
            unlinkat(m_folder.get(), m_notedName.c_str(), 0);
        m_noted = UniqueFd();
    }
    m_folder = UniqueFd();
    m_notedName.clear();
}

void ClaimedDevice::Close()
{
    m_fd = UniqueFd();
    m_backing = UniqueFd();
    ReleaseNote();
    m_exclusive = false;
    m_block = false;
}

}  // namespace platform
