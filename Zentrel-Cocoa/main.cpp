// stelvane: serves one Windows volume through FUSE, or checks one (usage below, in kUsage).
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Arguments.h"
#include "CFuseObject.h"
#include "ProcessPath.h"

namespace {

constexpr const char* kUsage =
    "usage: stelvane <device node> <mount point> <volume name in Base64> [ro] [BitLocker password in Base64 | -]\n"
    "       stelvane <device node> [BitLocker password | -]\n"
    "A password given as \"-\" is read as one line from standard input. Use that form on a machine\n"
    "that others use too: every local user can read a program's arguments while it starts.\n";

int _MountVolume(int argc, char** argv)
{
    // main sends only four or more arguments here, so argv[1] to argv[3] exist.
    const char* device = argv[1];
    const char* mountPoint = argv[2];
    // The options go by position: anything but "ro" in argv[4] mounts read-write, and the password
    // is looked for in argv[5] alone.
    bool readOnly = argc > 4 && strcmp(argv[4], "ro") == 0;

    std::string name = VolumeNameFromArgument(argv[3]);

    char password[kPasswordBufferBytes];
    bool hasPassword = argc > 5;
    if (hasPassword) {
        PasswordFromBase64Argument(argv[5], password, sizeof password, STDIN_FILENO);
        // Wiped once decoded and before the mount begins, so the argument list does not show the
        // password while the volume is served.
        WipeText(argv[5]);
    }
    int status = CFuseObject::Instance().MountVolume(device, mountPoint, name.c_str(),
                                                     hasPassword ? password : nullptr, readOnly ? 1 : 0);
    // The status is kept first so that this wipe runs whether the mount succeeded or failed.
    WipeMemory(password, sizeof password);
    return status;
}

int _CheckVolumeDevice(int argc, char** argv)
{
    syslog(LOG_ERR, "stelvane, chkdsk entry, argc = %d", argc);
    char password[kPasswordBufferBytes];
    bool hasPassword = argc > 2;
    if (hasPassword) {
        PasswordFromPlainArgument(argv[2], password, sizeof password, STDIN_FILENO);
        // The argument has to be read into the buffer before this clears it.
        WipeText(argv[2]);
    }
    int status = CFuseObject::Instance().CheckVolume(argv[1], hasPassword ? password : nullptr);
    WipeMemory(password, sizeof password);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 255;
    }
    // Tested only for a lone argument, and before the routing below, which would take "--help" for
    // a device node.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        printf("Open null device error, fuse is not ready, exit.\n");
        fputs("stelvane: /dev/null does not open: FUSE cannot run the service; check the system's /dev.\n", stderr);
        return 19;
    }
    close(null);
    G_GetCurrentProcessPath();  // known before anything can go wrong
    CFuseObject::Instance().SetArguments(argc, argv);
    // The count alone picks the mode: "stelvane <device node> -" has argc 3 and checks the volume
    // with a password from standard input, while a mount needs at least argc 4.
    return argc <= 3 ? _CheckVolumeDevice(argc, argv) : _MountVolume(argc, argv);
}
