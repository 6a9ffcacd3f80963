// A FUSE file system holding one file, "f", that stops answering: while the file named by the
// environment variable STUCK_FLAG exists, every attribute request waits (as a user's server that
// hangs would). Runs in the foreground until unmounted.
//   STUCK_FLAG=PATH stuck-fs MOUNTPOINT -f [-o OPTIONS]
#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* g_flag = nullptr;

int GetAttr(const char* path, struct stat* st)
{
    while (g_flag && access(g_flag, F_OK) == 0)
        usleep(100 * 1000);
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/f") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int Open(const char* path, fuse_file_info*) { return strcmp(path, "/f") == 0 ? 0 : -ENOENT; }

int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*)
{
    fill(buffer, ".", nullptr, 0);
    fill(buffer, "..", nullptr, 0);
    fill(buffer, "f", nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    g_flag = getenv("STUCK_FLAG");
    fuse_operations operations {};
    operations.getattr = GetAttr;
    operations.open = Open;
    operations.readdir = ReadDir;
    return fuse_main(argc, argv, &operations, nullptr);
}
