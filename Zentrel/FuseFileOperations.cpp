// Operations on file contents and times.
#include "CFuseObject.h"

#include "BridgePath.h"
#include "CFuseFileManager.h"
#include "CLookupCache.h"
#include "CMiniDeviceManager.h"
#include "EnginePath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {
constexpr long long kNewNameSpace = 1 << 20;

CFuseFileObject* ObjectOf(const fuse_file_info* info)
{
    return info == nullptr ? nullptr : reinterpret_cast<CFuseFileObject*>(static_cast<uintptr_t>(info->fh));
}
} // namespace

int CFuseObject::FuseOpen(const char* path, fuse_file_info* info)
{
    if (path == nullptr || info == nullptr)
        return -EPERM;
    int error = 0;
    CFuseFileObject* object = CFuseFileManager::Instance().GetFileObject(path, Volume(), &error);
    if (object == nullptr)
        return error != 0 ? error : -ENOENT;
    info->fh = reinterpret_cast<uintptr_t>(object);
    return 0;
}

int CFuseObject::FuseCreate(const char* path, mode_t mode, fuse_file_info* info)
{
    if (ReadOnly())
        return -EROFS;
    if (path == nullptr || info == nullptr)
        return -EPERM;
    int error = 0;
    CFuseFileObject* object = CFuseFileManager::Instance().GetFileObject(path, Volume(), &error);
    int result = 0;
    if (object != nullptr)
        info->fh = reinterpret_cast<uintptr_t>(object);
    else
        result = error != 0 ? error : -ENOENT;
    if (object == nullptr && error == 0) {
        // A volume that cannot tell why: the engine could not make the file in a directory that
        // is there, so a missing name would be the wrong answer. Below what a new name may need
        // (its record, index blocks, a larger $MFT), the volume is full.
        _FIND_FILE_DATA parent;
        if (LookUp(BridgePath::ParentOf(path).c_str(), parent) == 0)
            return SpaceError(kNewNameSpace, -EIO);
    }
    if (result != 0)
        return result;
    // A new file is its owner's alone, whatever the caller's umask leaves open to others; it keeps
    // the owner's read and write bits it was made with (no execute bit: the volume keeps none).
    FuseChmod(path, mode & 0600);
    return 0;
}

int CFuseObject::FuseRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    CFuseFileObject* object = ObjectOf(info);
    if (object == nullptr || buffer == nullptr)
        return -EIO;
    const int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return static_cast<int>(object->ReadFile(offset, buffer, count));
}

int CFuseObject::FuseWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* info)
{
    CFuseFileObject* object = ObjectOf(info);
    if (object == nullptr || data == nullptr)
        return -EIO;
    if (ReadOnly())
        return -EROFS;
    const int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    long written = object->WriteFile(offset, data, count);
    const long long sizeBefore = object->SizeBeforeWrite();
    if (written == -EIO && object->EngineErrno() == 0 && sizeBefore >= 0)
        return SpaceError(static_cast<long long>(offset) + count - sizeBefore, -EIO);
    return static_cast<int>(written);
}

int CFuseObject::Resize(CFuseFileObject* object, long long size)
{
    if (object->TruncateFile(size))
        return 0;
    if (object->EngineErrno() > 0)
        return -object->EngineErrno();
    // A refused change leaves the size as it was.
    const long long before = object->GetFileSize();
    return SpaceError(before >= 0 ? size - before : 0, -EPERM);
}

int CFuseObject::TakeExistingFile(const char* path, CFuseFileObject*& object)
{
    object = nullptr;
    _FIND_FILE_DATA record;
    int found = LookUp(path, record);
    if (found != 0)
        return found;
    if (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return -EISDIR;
    int error = 0;
    object = CFuseFileManager::Instance().GetFileObject(path, Volume(), &error);
    if (object == nullptr)
        return error != 0 ? error : -EPERM;
    return 0;
}

int CFuseObject::FuseTruncate(const char* path, off_t size)
{
    if (path == nullptr)
        return -EPERM;
    if (size < 0)
        return -EINVAL;
    if (ReadOnly())
        return -EROFS;
    CFuseFileObject* object = nullptr;
    int taken = TakeExistingFile(path, object);
    if (taken != 0)
        return taken;
    int result = Resize(object, size);
    CFuseFileManager::Instance().DettachFileObject(object, true);
    return result;
}

int CFuseObject::FuseFtruncate(const char* path, off_t size, fuse_file_info* info)
{
    CFuseFileObject* object = ObjectOf(info);
    if (object == nullptr)
        return FuseTruncate(path, size);
    if (size < 0)
        return -EINVAL;
    if (ReadOnly())
        return -EROFS;
    return Resize(object, size);
}

int CFuseObject::FuseFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* info)
{
    if (mode != 0)
        return -EOPNOTSUPP;
    if (offset < 0 || length <= 0)
        return -EINVAL;
    if (ReadOnly())
        return -EROFS;
    CFuseFileManager& table = CFuseFileManager::Instance();
    CFuseFileObject* object = ObjectOf(info);
    CFuseFileObject* taken = nullptr;
    if (object == nullptr) {
        int found = TakeExistingFile(path, taken);
        if (found != 0)
            return found;
        object = taken;
    }
    int result = 0;
    const long long size = object->GetFileSize();
    const long long end = static_cast<long long>(offset) + length;
    if (size < 0)
        result = -EIO;
    else if (!object->AllocateRange(offset, length))
        result = object->EngineErrno() > 0 ? -object->EngineErrno() : SpaceError(end - size, -EIO);
    if (taken != nullptr)
        table.DettachFileObject(taken, true);
    return result;
}

int CFuseObject::FuseUtimens(const char* path, const struct timespec times[2])
{
    if (path == nullptr)
        return -EPERM;
    if (ReadOnly())
        return -EROFS;
    _FIND_FILE_DATA record;
    int found = LookUp(path, record);
    if (found != 0)
        return found;
    if (times != nullptr && times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return 0;
    // Times go to the volume as given, to the 100 ns a FILETIME holds; each volume keeps what its
    // format can.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A directory has no file object: the volume sets its times by path.
    if (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return UpdateDirectoryTime(path, times, now);
    auto pick = [&](int i, const _FILETIME& current) -> _FILETIME {
        if (times == nullptr || times[i].tv_nsec == UTIME_NOW)
            return TimespecToFileTime(now);
        if (times[i].tv_nsec == UTIME_OMIT)
            return current;
        return TimespecToFileTime(times[i]);
    };
    const _FILETIME access = pick(0, record.ftLastAccessTime);
    const _FILETIME write = pick(1, record.ftLastWriteTime);
    CFuseFileManager& table = CFuseFileManager::Instance();
    CFuseFileObject* object = table.GetFileObject(path, Volume());
    if (object == nullptr)
        return 0;
    bool ok = object->UpdateFileTime(access, write);
    const int error = object->EngineErrno();
    table.DettachFileObject(object, true);
    return ok ? 0 : error > 0 ? -error : -EPERM;
}

int CFuseObject::UpdateDirectoryTime(const char* path, const struct timespec times[2], const timespec& now)
{
    IVolume* volume = Volume();
    if (volume == nullptr)
        return -EPERM;
    EnginePath enginePath;
    int converted = MakeExistingEnginePath(volume, path, enginePath);
    if (converted != 0)
        return converted;
    _FILETIME given[2] = {};
    _FILETIME* set[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        if (times != nullptr && times[i].tv_nsec == UTIME_OMIT)
            continue;
        const bool current = times == nullptr || times[i].tv_nsec == UTIME_NOW;
        given[i] = TimespecToFileTime(current ? now : times[i]);
        set[i] = &given[i];
    }
    const bool ok = volume->UpdateDirectoryTime(enginePath.get(), set[0], set[1]);
    CLookupCache::Instance().Clear();
    return ok ? 0 : EngineError(-EPERM);
}

int CFuseObject::FuseFlush(const char* path, fuse_file_info* info)
{
    if (path == nullptr || info == nullptr)
        return -EPERM;
    // close(2) answers once what was written through the file is written to the device; the
    // background flush makes it durable within a second, one device flush for many closes. A
    // file that changed nothing costs nothing.
    CFuseFileObject* object = ObjectOf(info);
    if (object == nullptr || !object->HasUnsyncedChanges())
        return 0;
    if (!object->WriteBack())
        return -EIO;
    Instance().m_closeFlush.Request(Volume());
    return 0;
}

int CFuseObject::FuseFsync(const char*, int, fuse_file_info* info)
{
    if (ReadOnly())
        return 0;
    CFuseFileObject* object = ObjectOf(info);
    if (object == nullptr) {
        IVolume* volume = Volume();
        return volume != nullptr && volume->FlushFileBuffers(nullptr) ? 0 : -EIO;
    }
    return object->Sync() ? 0 : -EIO;
}

int CFuseObject::FuseFsyncdir(const char*, int, fuse_file_info*)
{
    if (ReadOnly())
        return 0;
    // Directory changes are written when they are made; this makes them durable.
    IVolume* volume = Volume();
    return volume != nullptr && volume->FlushFileBuffers(nullptr) ? 0 : -EIO;
}

int CFuseObject::FuseRelease(const char*, fuse_file_info* info)
{
    CFuseFileObject* object = ObjectOf(info);
    if (object != nullptr) {
        // The close's flush has normally done this; when it failed, this is the last chance.
        if (object->HasUnsyncedChanges())
            object->Sync();
        CFuseFileManager::Instance().DettachFileObject(object, true);
        info->fh = 0;
    }
    return 0;
}

void CFuseObject::FuseDestroy(void*)
{
    // The mount is gone: a new mount of the volume (a remount) waits for this one's last flush
    // rather than being refused.
    CMiniDeviceManager::Instance().DeviceEnding(Instance().m_device);
    // The operations have ended: what closes asked for is flushed now, before the unmount, and a
    // volume marked dirty for its changes is marked clean.
    Instance().m_closeFlush.Stop();
    Instance().FlushOpenFiles();
    if (IVolume* volume = Instance().GetVolume(); volume != nullptr && volume->DirtyWrites() != 0)
        volume->SettleVolume();
    CLookupCache::Instance().Clear();
}
