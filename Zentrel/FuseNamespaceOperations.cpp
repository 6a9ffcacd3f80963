// Operations on names: directories, deletion, rename and links.
#include "CFuseObject.h"

#include "BridgePath.h"
#include "CDevLogs.h"
#include "CFuseFileManager.h"
#include "CLookupCache.h"
#include "CSymbolLinkCreator.h"
#include "EnginePath.h"
#include "SymbolLinkFormat.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

using BridgePath::Join;
using BridgePath::LastName;
using BridgePath::ParentOf;

namespace {
constexpr const char kSystemVolumeInformation[] = "/System Volume Information";
constexpr int kMaxDepth = 256;

bool SameUnits(const unsigned short* a, const unsigned short* b, size_t capacity)
{
    for (size_t i = 0; i < capacity; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}
} // namespace

int CFuseObject::ChangeablePath(const char* path, EnginePath& enginePath)
{
    IVolume* volume = Volume();
    if (path == nullptr || volume == nullptr)
        return -EPERM;
    if (ReadOnly())
        return -EROFS;
    return MakeExistingEnginePath(volume, path, enginePath);
}

int CFuseObject::FuseMkdir(const char* path, mode_t)
{
    EnginePath enginePath;
    int converted = ChangeablePath(path, enginePath);
    if (converted != 0)
        return converted;
    CLookupCache::Instance().Clear();
    return Volume()->CreateDirectory(enginePath.get(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL) ? 0
                                                                                                : EngineError(-EPERM);
}

int CFuseObject::FuseMknod(const char* path, mode_t, dev_t)
{
    // Regular files come through create; the volumes hold no other kind of node (fifos, devices,
    // sockets), which is a refusal, not a missing operation.
    EnginePath enginePath;
    int converted = ChangeablePath(path, enginePath);
    return converted != 0 ? converted : -EPERM;
}

int CFuseObject::FuseUnlink(const char* path)
{
    if (path != nullptr && std::strncmp(path, kSystemVolumeInformation, sizeof kSystemVolumeInformation - 1) == 0)
        return -EPERM;
    EnginePath enginePath;
    int converted = ChangeablePath(path, enginePath);
    if (converted != 0)
        return converted;
    IVolume* volume = Volume();
    const uint64_t recorded = NumberToForget(path);
    CLookupCache::Instance().ForgetDeleted(path);
    if (!volume->DeleteFile(enginePath.get())) {
        const int error = EngineError(-EPERM);
        // Open here: as on Linux, the name goes when the last handle closes.
        if (!CFuseFileManager::Instance().DeleteWhenClosed(path, volume))
            return error;
        m_s_mapChomd.erase(recorded);
        return 0;
    }
    ForgetPath(path, recorded);
    return 0;
}

int CFuseObject::FuseRmdir(const char* path)
{
    EnginePath enginePath;
    int converted = ChangeablePath(path, enginePath);
    if (converted != 0)
        return converted;
    const uint64_t recorded = NumberToForget(path);
    CLookupCache::Instance().Clear();
    if (!Volume()->RemoveDirectory(enginePath.get())) {
        if (const int error = EngineError(0))
            return error;
        bool empty = false;
        return ListsEmpty(path, empty) == 0 && !empty ? -ENOTEMPTY : -EPERM;
    }
    ForgetPath(path, recorded);
    return 0;
}

int CFuseObject::FuseSymlink(const char* target, const char* path)
{
    IVolume* volume = Volume();
    if (target == nullptr || path == nullptr || volume == nullptr)
        return -EPERM;
    if (ReadOnly())
        return -EROFS;
    // A link file holds a target of at most 1,023 bytes.
    if (std::strlen(target) > SymbolLinkFormat::kMaxTarget)
        return -ENAMETOOLONG;
    CSymbolLinkCreator link(target);
    if (link.GetLength() != SymbolLinkFormat::kFileSize)
        return -EPERM;
    EnginePath enginePath;
    int converted = MakeExistingEnginePath(volume, path, enginePath);
    if (converted != 0)
        return converted;
    // Open-always would write the link over an existing file.
    _FIND_FILE_DATA record;
    if (GetFinddata(path, &record))
        return -EEXIST;
    CLookupCache::Instance().Clear();
    void* handle = volume->CreateFile(enginePath.get(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL, OPEN_ALWAYS, 27);
    if (handle == nullptr)
        return EngineError(-EPERM);
    int done = 0;
    const int length = static_cast<int>(link.GetLength());
    bool written = volume->WriteFile(handle, const_cast<char*>(link.GetContent()), length, &done) && done == length;
    const int error = written ? 0 : EngineError(-EPERM);
    volume->CloseFileHandle(handle);
    if (!written) {
        // A half-written link would show as a plain file; it is ours to take back.
        volume->DeleteFile(enginePath.get());
        return error;
    }
    return 0;
}

int CFuseObject::FuseReadlink(const char* path, char* buffer, size_t size)
{
    if (path == nullptr || buffer == nullptr || size == 0)
        return -EPERM;
    _FIND_FILE_DATA record;
    if (int found = LookUp(path, record))
        return found;
    std::string target;
    const int read = ReadLinkTarget(path, record, target);
    if (read != 0)
        return read == -EINVAL ? -EPERM : read;
    const size_t count = std::min(target.size(), size - 1);
    std::memcpy(buffer, target.data(), count);
    buffer[count] = '\0';
    return 0;
}

int CFuseObject::EngineName(const std::string& name, unsigned short* out)
{
    // A bare name converts like a root entry, without its separator.
    EnginePath asPath;
    int converted = MakeEnginePath(("/" + name).c_str(), asPath);
    if (converted != 0)
        return converted;
    std::copy(asPath.units.begin() + 1, asPath.units.end(), out);
    return 0;
}

bool CFuseObject::SameEntry(const char* from, const _FIND_FILE_DATA& fromRecord, const char* to,
                            const _FIND_FILE_DATA& toRecord, int depth)
{
    // One directory never holds two entries with the same stored name, so equal stored names in
    // the same directory are one entry, whatever letter case the two paths use.
    if (depth > kMaxDepth || fromRecord.FileId != toRecord.FileId ||
        !SameUnits(fromRecord.cFileName, toRecord.cFileName, 512) ||
        (fromRecord.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != (toRecord.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    const std::string fromParent = ParentOf(from);
    const std::string toParent = ParentOf(to);
    if (fromParent == toParent)
        return true;
    if (fromParent == "/" || toParent == "/")
        return false;
    _FIND_FILE_DATA a;
    _FIND_FILE_DATA b;
    if (LookUpEntry(fromParent.c_str(), a) != 0 || LookUpEntry(toParent.c_str(), b) != 0)
        return false;
    return SameEntry(fromParent.c_str(), a, toParent.c_str(), b, depth + 1);
}

int CFuseObject::FreeAsideName(const std::string& directory, const std::string& avoid, std::string& path)
{
    // Hidden from a plain listing, and unlike a name anyone would choose.
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".tw-replaced-%08x", static_cast<unsigned>(random()));
        if (strcasecmp(name, avoid.c_str()) == 0)
            continue;
        path = Join(directory, name);
        _FIND_FILE_DATA record;
        const int found = LookUpEntry(path.c_str(), record);
        if (found != 0)
            return found == -ENOENT ? 0 : found;
    }
    return -EEXIST;
}

int CFuseObject::FuseRename(const char* from, const char* to)
{
    IVolume* volume = Volume();
    if (from == nullptr || to == nullptr || volume == nullptr)
        return -EPERM;
    if (ReadOnly())
        return -EROFS;
    if (std::strcmp(from, to) == 0)
        return 0;
    if (BridgePath::IsSameOrBelow(to, from))
        return -EINVAL;
    // Names and times change below and beside both paths, whatever step fails.
    CLookupCache::Instance().Clear();

    const std::string fromParent = ParentOf(from);
    const std::string toParent = ParentOf(to);
    const std::string fromName = LastName(from);
    const std::string toName = LastName(to);
    EnginePath fromPath, toPath, fromParentPath, toParentPath, movedPath, renamedPath;
    unsigned short fromNameUnits[kEngineNameMaxUnits + 1];
    unsigned short toNameUnits[kEngineNameMaxUnits + 1];
    for (int converted : {MakeExistingEnginePath(volume, from, fromPath), MakeExistingEnginePath(volume, to, toPath),
                          MakeExistingEnginePath(volume, fromParent.c_str(), fromParentPath),
                          MakeExistingEnginePath(volume, toParent.c_str(), toParentPath), EngineName(fromName, fromNameUnits),
                          EngineName(toName, toNameUnits)})
        if (converted != 0)
            return converted;

    _FIND_FILE_DATA source;
    if (LookUpEntry(from, source) != 0)
        return -ENOENT;
    _FIND_FILE_DATA target;
    const bool targetExists = LookUpEntry(to, target) == 0;

    // Only the letter case changes: the entry is renamed in place and never deleted.
    if (targetExists && SameEntry(from, source, to, target, 0)) {
        if (fromName == toName)
            return 0;
        if (!volume->RenameFile(fromPath.get(), toNameUnits))
            return EngineError(-EPERM);
        MovePath(from, to);
        return 0;
    }

    const bool sourceIsDirectory = (source.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Two names of one file (hard links): as POSIX has it, nothing changes and both stay.
    if (targetExists && !sourceIsDirectory && source.FileId == target.FileId && !IsLastName(source))
        return 0;
    const bool parentChanges = fromParent != toParent;
    const bool nameChanges = fromName != toName;

    // Every check comes before anything changes.
    if (targetExists) {
        const bool targetIsDirectory = (target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (sourceIsDirectory && !targetIsDirectory)
            return -ENOTDIR;
        if (!sourceIsDirectory && targetIsDirectory)
            return -EISDIR;
        if (targetIsDirectory) {
            bool empty = false;
            if (ListsEmpty(to, empty) != 0)
                return -EPERM;
            if (!empty)
                return -ENOTEMPTY;
        }
    }
    // A move and a rename pass through an intermediate name; it must be free (or be the target,
    // which goes first). Move first when the old name is free in the new directory, else rename first.
    bool moveFirst = true;
    const std::string moved = Join(toParent, fromName);
    const std::string renamed = Join(fromParent, toName);
    if (parentChanges && nameChanges) {
        auto isFree = [&](const std::string& path, const char* allowed, const _FIND_FILE_DATA* allowedRecord) {
            _FIND_FILE_DATA record;
            if (LookUpEntry(path.c_str(), record) != 0)
                return true;
            return allowedRecord != nullptr && SameEntry(path.c_str(), record, allowed, *allowedRecord, 0);
        };
        if (isFree(moved, to, targetExists ? &target : nullptr))
            moveFirst = true;
        else if (isFree(renamed, from, &source))
            moveFirst = false;
        else
            return -EEXIST;
        int a = MakeEnginePath(moved.c_str(), movedPath);
        int b = MakeEnginePath(renamed.c_str(), renamedPath);
        if ((moveFirst && a != 0) || (!moveFirst && b != 0))
            return moveFirst ? a : b;
    }

    // The replaced entry is not deleted ahead: it is set aside under a free name in its directory
    // until the source is in place, so that a step that fails puts it back and no failure loses it.
    const bool targetIsDirectory = targetExists && (target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::string aside;
    EnginePath asidePath;
    if (targetExists) {
        unsigned short asideUnits[kEngineNameMaxUnits + 1];
        if (const int found = FreeAsideName(toParent, fromName, aside))
            return found;
        if (const int converted = EngineName(LastName(aside), asideUnits))
            return converted;
        if (!volume->RenameFile(toPath.get(), asideUnits))
            return EngineError(-EPERM);
        MakeExistingEnginePath(volume, aside.c_str(), asidePath);
    }
    // The replaced entry back under its stored name; its open files and records follow it aside
    // when it stays there.
    auto restoreTarget = [&] {
        if (volume->RenameFile(asidePath.get(), target.cFileName))
            return;
        CDevLogs::Instance().WriteLog("rename %s: the replaced entry could not be put back and stays as %s.", to,
                                      aside.c_str());
        MovePath(to, aside.c_str());
    };

    // Why a step failed is taken before anything is put back.
    bool ok = false;
    int error = -EPERM;
    auto step = [&](bool done) {
        if (!done)
            error = EngineError(-EPERM);
        return done;
    };
    auto halfWay = [&](const std::string& at) {
        CDevLogs::Instance().WriteLog("rename %s: could not be undone, the entry stays as %s.", from, at.c_str());
    };
    if (!parentChanges) {
        ok = step(volume->RenameFile(fromPath.get(), toNameUnits));
    } else if (!nameChanges) {
        ok = step(volume->MoveFileTo(fromPath.get(), toParentPath.get()));
    } else if (const int direct = volume->MoveFileAs(fromPath.get(), toParentPath.get(), toNameUnits); direct >= 0) {
        // One step: a crash leaves no third name.
        ok = step(direct != 0);
    } else if (moveFirst) {
        if (step(volume->MoveFileTo(fromPath.get(), toParentPath.get()))) {
            // The moved entry keeps its stored name, which may be another form of the one given.
            MakeExistingEnginePath(volume, moved.c_str(), movedPath);
            ok = step(volume->RenameFile(movedPath.get(), toNameUnits));
            if (!ok && !volume->MoveFileTo(movedPath.get(), fromParentPath.get()))
                halfWay(moved);
        }
    } else {
        if (step(volume->RenameFile(fromPath.get(), toNameUnits))) {
            MakeExistingEnginePath(volume, renamed.c_str(), renamedPath);
            ok = step(volume->MoveFileTo(renamedPath.get(), toParentPath.get()));
            if (!ok && !volume->RenameFile(renamedPath.get(), source.cFileName))
                halfWay(renamed);
        }
    }
    // The source back from `to` to `from`, the steps above in reverse. No: it stays at `to`;
    // HalfWay: the second step back failed and the first could not be redone.
    enum class Undone { Yes, No, HalfWay };
    auto undoSource = [&] {
        EnginePath at, middle;
        if (MakeExistingEnginePath(volume, to, at) != 0)
            return Undone::No;
        if (!parentChanges)
            return volume->RenameFile(at.get(), source.cFileName) ? Undone::Yes : Undone::No;
        if (!nameChanges)
            return volume->MoveFileTo(at.get(), fromParentPath.get()) ? Undone::Yes : Undone::No;
        if (const int direct = volume->MoveFileAs(at.get(), fromParentPath.get(), source.cFileName); direct >= 0)
            return direct != 0 ? Undone::Yes : Undone::No;
        const std::string& between = moveFirst ? moved : renamed;
        if (moveFirst ? !volume->RenameFile(at.get(), source.cFileName)
                      : !volume->MoveFileTo(at.get(), fromParentPath.get()))
            return Undone::No;
        MakeExistingEnginePath(volume, between.c_str(), middle);
        if (moveFirst ? volume->MoveFileTo(middle.get(), fromParentPath.get())
                      : volume->RenameFile(middle.get(), source.cFileName))
            return Undone::Yes;
        if (moveFirst ? volume->RenameFile(middle.get(), toNameUnits) : volume->MoveFileTo(middle.get(), toParentPath.get()))
            return Undone::No;
        halfWay(between);
        return Undone::HalfWay;
    };
    if (!ok) {
        if (targetExists)
            restoreTarget();
        return error;
    }

    // The source is in place: the rename has happened once the entry set aside is gone.
    if (targetExists) {
        const bool removed =
            targetIsDirectory ? volume->RemoveDirectory(asidePath.get()) : volume->DeleteFile(asidePath.get());
        const int failed = removed ? 0 : EngineError(-EPERM);
        MovePath(to, aside.c_str());
        _FIND_FILE_DATA left;
        if (removed || LookUpEntry(aside.c_str(), left) != 0) {
            // Gone, even when the engine could not give all of its space back; a file that
            // keeps another name keeps its permission record.
            ForgetPath(aside.c_str(), IsLastName(target) ? target.FileId : 0);
        } else if (!targetIsDirectory && CFuseFileManager::Instance().DeleteWhenClosed(aside.c_str(), volume)) {
            // Open here: as a replaced file on Linux, it goes when its last handle closes.
            if (IsLastName(target))
                m_s_mapChomd.erase(target.FileId);
        } else {
            // Rather than a stray name holding the old content: the old tree, and the error.
            const Undone undone = undoSource();
            if (undone != Undone::No) {
                MovePath(aside.c_str(), to);
                restoreTarget();
                return failed;
            }
            CDevLogs::Instance().WriteLog("rename %s: the replaced entry could not be deleted and stays as %s.", to,
                                          aside.c_str());
        }
    }
    MovePath(from, to);
    return 0;
}
