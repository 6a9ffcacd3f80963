/*
 * Keeps a volume in memory as a tree of nodes and answers the file engine's calls on it, so that
 * tests can prepare, fail and count what the bridge does. Paths become 16-bit strings and are
 * resolved from the root, one name at a time. Open files and searches are handed out as raw
 * pointers that stay registered in sets, and a pointer is looked up there before it is used.
 * Shared state is guarded by one recursive lock, because some entry points call others. Engine
 * calls mostly return 1 or a pointer for success and 0 or null for failure, but SetFilePointer
 * returns 0 for success.
 */
#include "MemoryVolume.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
// Engine paths are divided by this unit, not by "/". FromAscii translates the "/" of test paths,
// so an engine path that still holds "/" has it as part of a name.
constexpr char16_t kSeparator = 0xF022;

// Starts at index 1 to skip the leading separator, so "/a/b" gives "a" and "b". A trailing
// separator leaves an empty last part, and the root alone would give one empty part, which is why
// Resolve answers the root before calling this.
std::vector<std::u16string> Split(const std::u16string& path)
{
    std::vector<std::u16string> parts;
    std::u16string current;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == kSeparator) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(path[i]);
        }
    }
    parts.push_back(current);
    return parts;
}
} // namespace

MemoryVolume::MemoryVolume(unsigned int clusterSize, unsigned long long totalClusters)
    : m_root(std::make_shared<Node>()), m_clusterSize(clusterSize), m_totalClusters(totalClusters)
{
    m_root->directory = true;
    m_root->id = 5;
}

// Whole seconds only, so two changes within one second carry the same time.
long long MemoryVolume::Now() { return FileTimeToTicks(UnixSecondsToFileTime(time(nullptr))); }

// Folds only a to z: "ab" equals "AB", while accented letters that differ in case stay different
// names.
bool MemoryVolume::SameName(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - 32 : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? b[i] - 32 : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Copies up to the terminating zero, 4096 units at most. Null gives an empty string, which Resolve
// and SplitParent then refuse as a path.
std::u16string MemoryVolume::FromEngine(const unsigned short* units)
{
    std::u16string s;
    for (size_t i = 0; units != nullptr && units[i] != 0 && i < 4096; ++i)
        s.push_back(static_cast<char16_t>(units[i]));
    return s;
}

std::u16string MemoryVolume::FromAscii(const std::string& path)
{
    std::u16string s;
    // Each byte becomes one unit, with no UTF-8 decoding. Going through unsigned char keeps byte
    // 0xE9 as 0x00E9; a signed char would be extended to 0xFFE9.
    for (char c : path)
        s.push_back(c == '/' ? kSeparator : static_cast<char16_t>(static_cast<unsigned char>(c)));
    return s;
}

// Returns the first match in the order the children were added. A file as the directory gives
// null, so a path that runs through a file fails to resolve.
std::shared_ptr<MemoryVolume::Node> MemoryVolume::Child(Node* directory, const std::u16string& name)
{
    if (directory == nullptr || !directory->directory)
        return nullptr;
    for (auto& child : directory->children)
        if (SameName(child->name, name))
            return child;
    return nullptr;
}

std::shared_ptr<MemoryVolume::Node> MemoryVolume::Resolve(const std::u16string& path)
{
    if (path.empty() || path[0] != kSeparator)
        return nullptr;
    if (path.size() == 1)
        return m_root;
    std::shared_ptr<Node> node = m_root;
    for (auto& part : Split(path)) {
        node = Child(node.get(), part);
        if (!node)
            return nullptr;
    }
    return node;
}

// Splits a path into its existing parent directory and a last name that need not exist yet. For
// "/a/b" the parent is "/a" and the name "b"; for "/a" the last separator is at 0, so the parent
// is the root. The root itself and paths ending in a separator are refused.
bool MemoryVolume::SplitParent(const std::u16string& path, std::shared_ptr<Node>& parent, std::u16string& name)
{
    if (path.size() < 2 || path[0] != kSeparator || path.back() == kSeparator)
        return false;
    size_t last = path.rfind(kSeparator);
    name = path.substr(last + 1);
    parent = Resolve(last == 0 ? std::u16string(1, kSeparator) : path.substr(0, last));
    return parent && parent->directory && !name.empty();
}

bool MemoryVolume::ValidNewName(const std::u16string& name)
{
    // As the engines: a name another system stored with "*" or "?" is found, a new one may not hold them.
    return name.find_first_of(u"*?") == std::u16string::npos;
}

// Takes the node out of its parent's list without destroying it: open handles and running searches
// share ownership, so a deleted file stays readable through them. Pass a shared_ptr of your own,
// not a reference into the children list, because the erase moves the entries of that list.
std::shared_ptr<MemoryVolume::Node> MemoryVolume::Detach(const std::shared_ptr<Node>& node)
{
    Node* parent = node->parent;
    if (parent != nullptr) {
        auto& list = parent->children;
        list.erase(std::remove(list.begin(), list.end(), node), list.end());
        node->parent = nullptr;
    }
    return node;
}

// Looks the pointer up before anything reads through it, so null or a handle already closed gives
// null instead of a read of freed memory.
MemoryVolume::Handle* MemoryVolume::HandleOf(void* file)
{
    Handle* handle = static_cast<Handle*>(file);
    return m_handles.count(handle) ? handle : nullptr;
}

void MemoryVolume::Fill(const Node& node, _FIND_FILE_DATA* record)
{
    std::memset(record, 0, sizeof *record);
    // The directory flag comes from the node's own field, because CreateDirectory strips it from
    // the stored attributes.
    record->dwFileAttributes = node.attributes | (node.directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    record->ftCreationTime = TicksToFileTime(node.created);
    record->ftLastAccessTime = TicksToFileTime(node.accessed);
    record->ftLastWriteTime = TicksToFileTime(node.written);
    const unsigned long long size = node.directory ? 0 : node.data.size();
    // The size is split into two 32-bit halves: 5368709120 bytes give high 1 and low 1073741824.
    record->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    record->nFileSizeLow = static_cast<uint32_t>(size);
    record->FileId = node.id;
    // Copies at most 511 units; the record was cleared above, so a shorter name ends in zero.
    for (size_t i = 0; i < node.name.size() && i < 511; ++i)
        record->cFileName[i] = node.name[i];
}

// Walks the tree with its own stack and adds the extra clusters a test has set. The caller must
// hold the lock. A file deleted while open is no longer in the tree and so is not counted.
unsigned long long MemoryVolume::UsedClustersLocked() const
{
    unsigned long long used = m_extraUsed;
    std::vector<const Node*> stack{m_root.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        // Rounds up to whole clusters: with clusters of 4096 bytes, 0 bytes take none, 1 byte
        // takes one and 4097 take two.
        used += (node->data.size() + m_clusterSize - 1) / m_clusterSize;
        for (auto& child : node->children)
            stack.push_back(child.get());
    }
    return used;
}

bool MemoryVolume::FitsLocked(long long oldSize, long long newSize) const
{
    const unsigned long long oldClusters = (oldSize + m_clusterSize - 1) / m_clusterSize;
    const unsigned long long newClusters = (newSize + m_clusterSize - 1) / m_clusterSize;
    // A change that needs no more clusters passes even on an overfull volume. Otherwise the file's
    // old share is replaced by the new one: with 9 of 10 clusters used, growing a file from one
    // cluster to two gives 9 - 1 + 2 = 10 and fits, while three gives 11 and does not.
    return newClusters <= oldClusters || UsedClustersLocked() - oldClusters + newClusters <= m_totalClusters;
}

// ---- test hooks

void MemoryVolume::AddFile(const std::string& path, const std::string& content, unsigned int attributes)
{
    // Puts the node in directly, past the engine calls: no counter moves, free space is not
    // checked and FailWrites has no effect. If the parent is missing, nothing is added and the
    // caller is not told.
    Lock lock(m_lock);
    std::shared_ptr<Node> parent;
    std::u16string name;
    if (!SplitParent(FromAscii(path), parent, name))
        return;
    auto node = std::make_shared<Node>();
    node->name = name;
    node->data = content;
    node->attributes = attributes;
    node->created = node->accessed = node->written = Now();
    node->id = m_nextId++;
    node->parent = parent.get();
    parent->children.push_back(node);
}

void MemoryVolume::AddDirectory(const std::string& path)
{
    // Goes through CreateDirectory, so it adds to ChangingCalls; a test should read that counter
    // after its setup. The lock is taken a second time there, which the recursive mutex allows.
    Lock lock(m_lock);
    auto units = FromAscii(path);
    std::vector<unsigned short> engine(units.begin(), units.end());
    // FromEngine reads up to a zero, which the converted path does not have yet.
    engine.push_back(0);
    CreateDirectory(engine.data(), FILE_ATTRIBUTE_DIRECTORY);
}

void MemoryVolume::AddStoredName(const std::string& directory, const std::u16string& name,
                                 const std::string& content, bool isDirectory)
{
    // The name is stored as given, without ValidNewName, so a volume can hold names such as "a*b"
    // that CreateFile and RenameFile refuse to make.
    Lock lock(m_lock);
    auto parent = Resolve(FromAscii(directory));
    if (!parent || !parent->directory)
        return;
    auto node = std::make_shared<Node>();
    node->name = name;
    node->data = content;
    node->directory = isDirectory;
    if (isDirectory)
        node->attributes = FILE_ATTRIBUTE_DIRECTORY;
    node->created = node->accessed = node->written = Now();
    node->id = m_nextId++;
    node->parent = parent.get();
    parent->children.push_back(node);
}

std::vector<std::u16string> MemoryVolume::StoredNames(const std::string& directory)
{
    Lock lock(m_lock);
    std::vector<std::u16string> names;
    if (auto node = Resolve(FromAscii(directory)))
        for (auto& child : node->children)
            names.push_back(child->name);
    // Sorted by code unit, so results do not depend on the order of creation. A missing directory
    // gives the same empty list as an empty one.
    std::sort(names.begin(), names.end());
    return names;
}

void MemoryVolume::SetAttributes(const std::string& path, unsigned int attributes)
{
    Lock lock(m_lock);
    if (auto node = Resolve(FromAscii(path)))
        node->attributes = attributes;
}

void MemoryVolume::SetTimes(const std::string& path, long long accessSeconds, long long writeSeconds)
{
    Lock lock(m_lock);
    if (auto node = Resolve(FromAscii(path))) {
        // Takes Unix seconds and stores ticks, the unit Fill and UpdateFileTime also work with.
        node->accessed = FileTimeToTicks(UnixSecondsToFileTime(accessSeconds));
        node->written = FileTimeToTicks(UnixSecondsToFileTime(writeSeconds));
    }
}

std::optional<std::string> MemoryVolume::Content(const std::string& path)
{
    Lock lock(m_lock);
    auto node = Resolve(FromAscii(path));
    // Null stands for a missing path or a directory; an empty file gives an empty string.
    if (!node || node->directory)
        return std::nullopt;
    return node->data;
}

std::optional<long long> MemoryVolume::WriteSeconds(const std::string& path)
{
    Lock lock(m_lock);
    auto node = Resolve(FromAscii(path));
    if (!node)
        return std::nullopt;
    return FileTimeToUnixSeconds(TicksToFileTime(node->written));
}

std::optional<long long> MemoryVolume::AccessSeconds(const std::string& path)
{
    Lock lock(m_lock);
    auto node = Resolve(FromAscii(path));
    if (!node)
        return std::nullopt;
    return FileTimeToUnixSeconds(TicksToFileTime(node->accessed));
}

bool MemoryVolume::Exists(const std::string& path)
{
    Lock lock(m_lock);
    return Resolve(FromAscii(path)) != nullptr;
}

std::vector<std::string> MemoryVolume::Names(const std::string& directory)
{
    Lock lock(m_lock);
    std::vector<std::string> names;
    auto node = Resolve(FromAscii(directory));
    if (node)
        for (auto& child : node->children) {
            std::string name;
            for (char16_t c : child->name)
                name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            names.push_back(name);
        }
    std::sort(names.begin(), names.end());
    return names;
}

int MemoryVolume::OpenHandles()
{
    Lock lock(m_lock);
    // Counts open files only; searches are kept in m_finds and do not show here.
    return static_cast<int>(m_handles.size());
}

int MemoryVolume::FindCalls()
{
    Lock lock(m_lock);
    return m_findCalls;
}

int MemoryVolume::CreateFileCalls()
{
    Lock lock(m_lock);
    return m_createCalls;
}

int MemoryVolume::WriteCalls()
{
    Lock lock(m_lock);
    return m_writeCalls;
}

int MemoryVolume::ChangingCalls()
{
    Lock lock(m_lock);
    return m_changingCalls;
}

void MemoryVolume::FailReads(bool on)
{
    Lock lock(m_lock);
    m_failReads = on;
}

void MemoryVolume::FailWrites(bool on)
{
    Lock lock(m_lock);
    m_failWrites = on;
}

void MemoryVolume::RefuseNamespaceChange(int nth)
{
    Lock lock(m_lock);
    // Counting starts again from 1 at this call: with 2 the first change passes, the second is
    // refused and the third passes. With 0 none is refused, since the counter is raised before it
    // is compared.
    m_refuseAt = nth;
    m_namespaceChanges = 0;
}

int MemoryVolume::NamespaceChanges()
{
    Lock lock(m_lock);
    return m_namespaceChanges;
}

// Called under the lock by rename, move, directory removal and delete, before they check their
// arguments, so a call that would fail anyway also uses up a number. Creating files or directories
// does not count here.
bool MemoryVolume::NamespaceChange()
{
    return ++m_namespaceChanges != m_refuseAt;
}

void MemoryVolume::SetUsedClusters(unsigned long long extra)
{
    Lock lock(m_lock);
    // Comes on top of the clusters the tree's files take, it does not replace them.
    m_extraUsed = extra;
}

int MemoryVolume::FileFlushCalls()
{
    Lock lock(m_lock);
    return m_fileFlushCalls;
}

int MemoryVolume::VolumeFlushCalls()
{
    Lock lock(m_lock);
    return m_volumeFlushCalls;
}

void MemoryVolume::FailFlushes(bool on)
{
    Lock lock(m_lock);
    m_failFlushes = on;
}

// ---- IVolume

int MemoryVolume::FlushFileBuffers(void* file)
{
    Lock lock(m_lock);
    // A null file means the whole volume. A flush is counted even when FailFlushes makes it fail,
    // but one on an unknown handle is not.
    if (file == nullptr) {
        ++m_volumeFlushCalls;
    } else {
        if (HandleOf(file) == nullptr)
            return 0;
        ++m_fileFlushCalls;
    }
    return m_failFlushes ? 0 : 1;
}

int MemoryVolume::GetFileInfoByHandle(void* file, _FIND_FILE_DATA* record)
{
    Lock lock(m_lock);
    Handle* handle = HandleOf(file);
    if (handle == nullptr || record == nullptr)
        return 0;
    Fill(*handle->node, record);
    // Callers may not count on a name from an open handle.
    std::memset(record->cFileName, 0, sizeof record->cFileName);
    return 1;
}

// Serves two forms: a last name of exactly "*" lists a directory, anything else looks up that one
// path. A pattern such as "a*" is not expanded but taken as a plain name. The root has no record
// of its own and is refused. Calls are counted before any check, so failed lookups show in
// FindCalls too.
void* MemoryVolume::FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record)
{
    Lock lock(m_lock);
    ++m_findCalls;
    std::u16string path = FromEngine(pattern);
    if (path.size() < 2 || path[0] != kSeparator)
        return nullptr;
    auto find = std::make_unique<Find>();
    size_t last = path.rfind(kSeparator);
    std::u16string name = path.substr(last + 1);
    if (name == u"*") {
        auto directory = Resolve(last == 0 ? std::u16string(1, kSeparator) : path.substr(0, last));
        if (!directory || !directory->directory)
            return nullptr;
        // Copies the list of shared pointers, so files created or deleted during the search
        // neither disturb it nor change which entries come. Each record is filled only when its
        // turn comes and shows the node as it is then.
        find->matches = directory->children;
    } else if (auto node = Resolve(path)) {
        find->matches.push_back(node);
    }
    // An empty directory gives null just as a missing one does, because no "." or ".." entries are
    // made up.
    if (find->matches.empty())
        return nullptr;
    Fill(*find->matches[0], record);
    // The first match has already been delivered in the record, so FindNextFile goes on from index
    // 1.
    find->next = 1;
    // The search now belongs to the caller and lives until CloseFindHandle deletes it.
    Find* raw = find.release();
    m_finds.insert(raw);
    return raw;
}

int MemoryVolume::FindNextFile(void* find, _FIND_FILE_DATA* record)
{
    Lock lock(m_lock);
    Find* f = static_cast<Find*>(find);
    // The set is checked first, so an unknown pointer is not read; the end of the list also gives
    // 0.
    if (!m_finds.count(f) || f->next >= f->matches.size())
        return 0;
    Fill(*f->matches[f->next++], record);
    return 1;
}

int MemoryVolume::CloseFindHandle(void* find)
{
    Lock lock(m_lock);
    Find* f = static_cast<Find*>(find);
    // erase reports whether the pointer was registered, so closing the same search twice returns 0
    // instead of deleting it again.
    if (!m_finds.erase(f))
        return 0;
    delete f;
    return 1;
}

// The disposition decides together with whether the name exists. On an existing file CREATE_NEW
// fails, CREATE_ALWAYS and TRUNCATE_EXISTING empty it, and the rest open it as it is. On a missing
// one OPEN_EXISTING and TRUNCATE_EXISTING fail and the rest create it. Directories cannot be
// opened. ChangingCalls rises only when data is emptied or a file is made, so a plain open leaves
// it alone.
void* MemoryVolume::CreateFile(unsigned short* path, unsigned int attributes, unsigned int disposition,
                               unsigned int access)
{
    Lock lock(m_lock);
    ++m_createCalls;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || disposition < 1 || disposition > 5)
        return nullptr;
    std::shared_ptr<Node> parent;
    std::u16string name;
    if (!SplitParent(FromEngine(path), parent, name))
        return nullptr;
    auto node = Child(parent.get(), name);
    if (node) {
        if (node->directory || disposition == CREATE_NEW)
            return nullptr;
        if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
            ++m_changingCalls;
            node->data.clear();
        }
    } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING || m_failWrites || !ValidNewName(name))
            return nullptr;
        ++m_changingCalls;
        node = std::make_shared<Node>();
        node->name = name;
        // FILE_ATTRIBUTE_NORMAL only says that no other attribute is set, so it is not stored.
        node->attributes = attributes & ~FILE_ATTRIBUTE_NORMAL;
        node->created = node->accessed = node->written = Now();
        node->id = m_nextId++;
        node->parent = parent.get();
        parent->children.push_back(node);
    }
    // Each open gets its own position, starting at 0, and shares the node with other handles.
    // CloseFileHandle must free it.
    Handle* handle = new Handle{node, 0, access};
    m_handles.insert(handle);
    return handle;
}

int MemoryVolume::Truncate(void* file, long long size)
{
    Lock lock(m_lock);
    Handle* handle = HandleOf(file);
    if (handle == nullptr || size < 0 || !(handle->access & ACCESS_WRITE))
        return 0;
    ++m_changingCalls;
    // Growing needs free clusters, shrinking does not. On failure the data and the write time stay
    // as they were.
    if (!FitsLocked(static_cast<long long>(handle->node->data.size()), size))
        return 0;
    // Added bytes read as zero. The positions of open handles are not moved.
    handle->node->data.resize(static_cast<size_t>(size), '\0');
    handle->node->written = Now();
    return 1;
}

int MemoryVolume::ReadFile(void* file, void* buffer, int count, int* done)
{
    Lock lock(m_lock);
    Handle* handle = HandleOf(file);
    if (done != nullptr)
        *done = 0;
    if (handle == nullptr || buffer == nullptr || count < 0 || !(handle->access & ACCESS_READ) || m_failReads)
        return 0;
    const std::string& data = handle->node->data;
    long long available = static_cast<long long>(data.size()) - handle->position;
    // Limits the read to what is left: at position 7 of a 10-byte file, a request for 5 gives 3.
    // At the end n is 0 and the call still succeeds, so callers tell the end of the file by the
    // count.
    int n = static_cast<int>(std::max(0LL, std::min<long long>(count, available)));
    std::memcpy(buffer, data.data() + handle->position, static_cast<size_t>(n));
    handle->position += n;
    *done = n;
    return 1;
}

int MemoryVolume::WriteFile(void* file, void* buffer, int count, int* done)
{
    Lock lock(m_lock);
    Handle* handle = HandleOf(file);
    if (done != nullptr)
        *done = 0;
    // WriteCalls counts each attempt, even on a bad handle; ChangingCalls counts only those that
    // pass the argument checks.
    ++m_writeCalls;
    if (handle == nullptr || buffer == nullptr || count < 0 || !(handle->access & ACCESS_WRITE))
        return 0;
    ++m_changingCalls;
    if (m_failWrites)
        return 0;
    std::string& data = handle->node->data;
    const long long end = handle->position + count;
    // Only a write past the end needs space; overwriting works on a full volume. If the growth
    // does not fit, nothing is written, not even the part that would.
    if (end > static_cast<long long>(data.size())) {
        if (!FitsLocked(static_cast<long long>(data.size()), end))
            return 0;
        // The position can lie past the end when another handle has shortened the file; the gap is
        // then filled with zeros.
        data.resize(static_cast<size_t>(end), '\0');
    }
    std::memcpy(data.data() + handle->position, buffer, static_cast<size_t>(count));
    handle->position = end;
    handle->node->written = Now();
    *done = count;
    return 1;
}

unsigned int MemoryVolume::SetFilePointer(void* file, unsigned int* low, int* high, unsigned int method)
{
    Lock lock(m_lock);
    Handle* handle = HandleOf(file);
    if (handle == nullptr || low == nullptr)
        return 6;
    // Joins the two halves as unsigned numbers, so high -1 with low 0xFFFFFFFF becomes -1. Without
    // a high half the upper bits are 0, so the distance cannot be negative.
    const long long distance = static_cast<long long>(
        (static_cast<unsigned long long>(high != nullptr ? static_cast<unsigned int>(*high) : 0) << 32) | *low);
    const long long size = static_cast<long long>(handle->node->data.size());
    long long position;
    switch (method) {
    case FILE_BEGIN: position = distance; break;
    case FILE_CURRENT: position = handle->position + distance; break;
    // The distance counts back from the end: 10 on a 100-byte file gives 90, and a negative one is
    // cut to the end by the clamp.
    case FILE_END: position = size - distance; break;
    default: return 87;
    }
    // Keeps the position within the file, so a seek alone cannot make a gap. The position actually
    // reached is written back to the caller's halves.
    position = std::clamp(position, 0LL, size);
    handle->position = position;
    *low = static_cast<unsigned int>(position);
    if (high != nullptr)
        *high = static_cast<int>(static_cast<unsigned long long>(position) >> 32);
    return 0;
}

int MemoryVolume::GetFileSize(void* file, unsigned int* low, unsigned int* high)
{
    Lock lock(m_lock);
    Handle* handle = HandleOf(file);
    if (handle == nullptr || low == nullptr || high == nullptr)
        return 0;
    const unsigned long long size = handle->node->data.size();
    *low = static_cast<unsigned int>(size);
    *high = static_cast<unsigned int>(size >> 32);
    return 1;
}

int MemoryVolume::CloseFileHandle(void* file)
{
    Lock lock(m_lock);
    Handle* handle = HandleOf(file);
    if (handle == nullptr)
        return 0;
    // Taken out of the set before it is deleted, so a second close finds nothing. If the file was
    // deleted meanwhile, the last owner to go frees its data.
    m_handles.erase(handle);
    delete handle;
    return 1;
}

int MemoryVolume::RenameFile(unsigned short* path, unsigned short* newName)
{
    Lock lock(m_lock);
    ++m_changingCalls;
    if (!NamespaceChange())
        return 0;
    auto node = Resolve(FromEngine(path));
    std::u16string name = FromEngine(newName);
    // The new name is a bare name within the same directory; going to another directory is left to
    // MoveFileTo.
    if (!node || node == m_root || name.empty() || name.find(kSeparator) != std::u16string::npos || !ValidNewName(name))
        return 0;
    auto existing = Child(node->parent, name);
    // A match that is the node itself is allowed, so a rename from "a" to "A" that changes only
    // case works. Another file of that name is not replaced.
    if (existing && existing != node)
        return 0;
    node->name = name;
    return 1;
}

int MemoryVolume::MoveFileTo(unsigned short* path, unsigned short* targetDirectory)
{
    Lock lock(m_lock);
    ++m_changingCalls;
    if (!NamespaceChange())
        return 0;
    auto node = Resolve(FromEngine(path));
    auto target = Resolve(FromEngine(targetDirectory));
    // The name is kept, so a target that already holds it is refused; that includes the directory
    // the node is in now.
    if (!node || node == m_root || !target || !target->directory || Child(target.get(), node->name))
        return 0;
    // Walks from the target up to the root and refuses when it meets the node. Moving "/a" into
    // "/a/b" would otherwise cut both off from the root in a cycle.
    for (Node* up = target.get(); up != nullptr; up = up->parent)
        if (up == node.get())
            return 0;
    Detach(node);
    node->parent = target.get();
    target->children.push_back(node);
    return 1;
}

int MemoryVolume::CreateDirectory(unsigned short* path, unsigned int attributes)
{
    Lock lock(m_lock);
    ++m_changingCalls;
    std::shared_ptr<Node> parent;
    std::u16string name;
    if (!SplitParent(FromEngine(path), parent, name) || Child(parent.get(), name) || !ValidNewName(name))
        return 0;
    auto node = std::make_shared<Node>();
    node->directory = true;
    node->name = name;
    // The directory flag is kept in the node's own field instead, and Fill adds it back.
    node->attributes = attributes & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    node->created = node->accessed = node->written = Now();
    node->id = m_nextId++;
    node->parent = parent.get();
    parent->children.push_back(node);
    return 1;
}

int MemoryVolume::RemoveDirectory(unsigned short* path)
{
    Lock lock(m_lock);
    ++m_changingCalls;
    if (!NamespaceChange())
        return 0;
    auto node = Resolve(FromEngine(path));
    // Only an empty directory other than the root can go; there is no recursive removal.
    if (!node || node == m_root || !node->directory || !node->children.empty())
        return 0;
    Detach(node);
    return 1;
}

int MemoryVolume::DeleteFile(const unsigned short* path)
{
    Lock lock(m_lock);
    auto node = Resolve(FromEngine(path));
    // Handed over before anything is counted here, so removing a directory raises the counters
    // once, not twice. The cast is harmless because RemoveDirectory only reads the path.
    if (node && node->directory)
        return RemoveDirectory(const_cast<unsigned short*>(path));
    ++m_changingCalls;
    if (!NamespaceChange())
        return 0;
    if (!node)
        return 0;
    Detach(node);
    return 1;
}

unsigned long long MemoryVolume::GetUsedClusterCount()
{
    Lock lock(m_lock);
    return UsedClustersLocked();
}

int MemoryVolume::GetVolLabel(unsigned short* buffer, unsigned int capacity)
{
    // The capacity is in 16-bit units: three letters and the zero need 4. No lock is taken, since
    // nothing shared is read.
    if (buffer == nullptr || capacity < 4)
        return 0;
    buffer[0] = 'M', buffer[1] = 'E', buffer[2] = 'M', buffer[3] = 0;
    return 1;
}

int MemoryVolume::UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write)
{
    Lock lock(m_lock);
    ++m_changingCalls;
    Handle* handle = HandleOf(file);
    if (handle == nullptr)
        return 0;
    // A null time leaves the stored one unchanged. A later WriteFile or Truncate sets the write
    // time to now again, so a caller that wants its own time kept must set it last.
    if (access != nullptr)
        handle->node->accessed = FileTimeToTicks(*access);
    if (write != nullptr)
        handle->node->written = FileTimeToTicks(*write);
    return 1;
}
