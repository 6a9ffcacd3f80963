#pragma once
// A device opened for a mount or a check and held against every other mount or check of the same
// volume, whatever path reaches it: one writer, or any number of readers. The volume is the image
// file (its device and inode number; for a loop device, the file the loop driver serves; for a
// partition of a loop device, the bytes of that file it spans) or else the block device itself.
//
// Only what a program that may merely read the image cannot do decides a refusal. Anyone who may
// read an image can open it and take read locks or flocks on it, so none of these counts:
// - root notes each claim in /run/stelvane (root's, 0700), one lock file per volume: a writer's
//   exclusive flock, readers' shared ones. No other user can open them. A writer whose mount is
//   ending says so in its note, and a claim that comes meanwhile waits for it.
// - a writer holds a write record lock (F_OFD_SETLK) over the whole image file, which only a
//   program that may write the file can take; a reader holds a read one. Another program's write
//   lock refuses us, a read lock never does. This is what mounts run by other users see of ours.
// - a block device is opened with O_EXCL by a writer (busy while the kernel or another program
//   holds it) and carries an flock.
// - an image file is not mounted for writing while another program has it open for writing (a
//   read-write loop device over it, ntfs-3g): a read lease, refused only then. Where the caller
//   may not take a lease (not the file's owner), the loop devices over it are looked at instead.
// The claims belong to open file descriptions: they survive a fork (the FUSE daemonisation) and end
// when the last descriptor of each closes.
#include <string>

#include "UniqueFd.h"

namespace platform {

enum class DeviceClaim { None, Shared, Exclusive };

// Why a claim was refused.
enum class ClaimConflict {
    None,
    DeviceBusy,      // the block device is mounted, or held exclusively by the kernel or a program
    Writer,          // another mount or check writes the volume, through this path or another
    WriteLocked,     // a program that writes the image file holds a write lock on it
    Reader,          // a read-only mount reads the volume (a writer would change it under it)
    OpenForWriting,  // another program, or a loop device, has the image file open for writing
    Ending,          // a mount of the volume is still ending after the wait for it
    Unnoted,         // root could not note its claim in /run/stelvane
};

class ClaimedDevice {
public:
    ClaimedDevice() = default;
    ~ClaimedDevice() { Close(); }
    ClaimedDevice(const ClaimedDevice&) = delete;
    ClaimedDevice& operator=(const ClaimedDevice&) = delete;

    // Opens `path` (a block device or a regular image file) and takes `claim` on its volume. A claim
    // held by a mount of the volume that is ending is waited for, up to a few seconds. False with
    // errno when it does not open, or with EBUSY and conflict() set when another holder has it.
    bool Open(const char* path, bool readOnly, DeviceClaim claim);
    int fd() const { return m_fd.get(); }
    ClaimConflict conflict() const { return m_conflict; }
    // What holds the volume, for the refusal's text: "another mount or check writes it (through
    // /dev/loop0)".
    std::string DescribeConflict() const;

    // The mount or check is ending: a writer's claim is marked so, and one of the same volume that
    // comes meanwhile waits for it to let go rather than being refused; a reader lets go at once.
    void MarkEnding();
    // Closes the device, then lets go of its claims.
    void Close();

private:
    bool Claim(const char* path, bool readOnly, DeviceClaim claim);
    // Root's note of the claim on `volume`, waiting for one that is ending.
    bool Note(const std::string& volume, const char* device);
    bool Refuse(ClaimConflict conflict, std::string holder = {});
    void ReleaseNote();

    UniqueFd m_fd;
    UniqueFd m_backing;   // a loop device's backing file, carrying the record lock
    UniqueFd m_folder;    // /run/stelvane, while a note is held
    UniqueFd m_noted;     // root's lock file of the volume there
    std::string m_notedName;
    bool m_exclusive = false;
    bool m_block = false;
    ClaimConflict m_conflict = ClaimConflict::None;
    std::string m_holder;  // the other holder's device, when known
};

}  // namespace platform
