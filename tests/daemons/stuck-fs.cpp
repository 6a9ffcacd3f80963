// A FUSE file system holding one file, "f", that stops answering: while the file named by the
// environment variable STUCK_FLAG exists, every attribute and free-space request waits (as a user's
// server that hangs would). With STUCK_IMAGE, "f" reads and writes that file (a loop device can stand on it),
// and while the file named by STUCK_DATA_FLAG exists every read and write waits; with
// STUCK_WAITING, a file of that name is made once one does. With STUCK_INODE (and -o use_ino), "f"
// has that inode number. Runs in the foreground until unmounted.
//   STUCK_FLAG=PATH [STUCK_IMAGE=PATH STUCK_DATA_FLAG=PATH [STUCK_WAITING=PATH]] [STUCK_INODE=N] stuck-fs MOUNTPOINT -f [-o OPTIONS]
#define FUSE_USE_VERSION 26
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* g_flag = nullptr;
const char* g_dataFlag = nullptr;
const char* g_waiting = nullptr;
int g_image = -1;
ino_t g_inode = 0;

void WaitWhile(const char* flag)
{
    while (flag && access(flag, F_OK) == 0)
        usleep(100 * 1000);
}

void WaitForData()
{
    if (g_waiting && g_dataFlag && access(g_dataFlag, F_OK) == 0)
        close(open(g_waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    WaitWhile(g_dataFlag);
}

int GetAttr(const char* path, struct stat* st)
{
    WaitWhile(g_flag);
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/f") == 0) {
        struct stat image {};
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_ino = g_inode;
        if (g_image >= 0 && fstat(g_image, &image) == 0)
            st->st_size = image.st_size;
        return 0;
    }
    return -ENOENT;
}

int Open(const char* path, fuse_file_info*) { return strcmp(path, "/f") == 0 ? 0 : -ENOENT; }

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    WaitForData();
    if (g_image < 0)
        return 0;
    const ssize_t n = pread(g_image, buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    WaitForData();
    if (g_image < 0)
        return -EIO;
    const ssize_t n = pwrite(g_image, buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*)
{
    fill(buffer, ".", nullptr, 0);
    fill(buffer, "..", nullptr, 0);
    fill(buffer, "f", nullptr, 0);
    return 0;
}

int StatFs(const char*, struct statvfs* st)
{
    WaitWhile(g_flag);
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 256;
    st->f_bfree = st->f_bavail = 100;
    st->f_namemax = 255;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    g_flag = getenv("STUCK_FLAG");
    g_dataFlag = getenv("STUCK_DATA_FLAG");
    g_waiting = getenv("STUCK_WAITING");
    if (const char* inode = getenv("STUCK_INODE"))
        g_inode = strtoull(inode, nullptr, 10);
    if (const char* image = getenv("STUCK_IMAGE"))
        g_image = open(image, O_RDWR | O_CLOEXEC);
    fuse_operations operations {};
    operations.getattr = GetAttr;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.readdir = ReadDir;
    operations.statfs = StatFs;
    return fuse_main(argc, argv, &operations, nullptr);
}
