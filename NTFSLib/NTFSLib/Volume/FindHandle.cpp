/*
 * Walks a directory's index tree for one name or for a pattern. GenerateSearchData splits the
 * pattern into a folded literal key for the tree search and the full text for MatchPattern; it has
 * to succeed before SearchFile, which starts at the root and finds the first match, and
 * GetNextMatchFile steps on from there. Candidates pass through Accept, and the one answered is
 * copied into m_CurrentEntry. When the directory reports a change, a flag is raised and the next
 * step uses that copy to find its place in the tree again.
 */
#include "Volume/FindHandle.h"

#include <algorithm>

#include "B+Tree/IndexCollation.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
// The volume's own metadata files are never listed or found by name.
constexpr uint64_t kFirstUserRecord = 12;
} // namespace

CFindHandle::CFindHandle(CDirectory* directory, CNTFSVolume* volume) : m_pDirectory(directory), m_pVolume(volume)
{
    volume->FindHandles().AddElement(this);
    CShareElement::Reference();
    if (m_pDirectory)
        m_pDirectory->AddAssociate(this);
}

CFindHandle::~CFindHandle()
{
    FreeSearchData();
    // DirectoryGone clears the pointer, and then neither the association nor the reference is
    // given back here.
    if (m_pDirectory) {
        m_pDirectory->RemoveAssociate(this);
        m_pDirectory->Dereference();
    }
}

// Only raises the flag; the tree is searched again at the next step, so several changes in between
// cost one search.
int CFindHandle::RefreshContent(unsigned int, void*)
{
    m_bContentChanged = true;
    return 1;
}

long long CFindHandle::DescentLimit() { return m_pDirectory ? m_pDirectory->GetBlockLimit() : 0; }

// For `ab*c` the key is the folded `ab` plus the closing zero, while m_pattern keeps all four
// units; a bare `*` leaves just the zero, so m_key is empty only before a first success.
bool CFindHandle::GenerateSearchData(const unsigned short* pattern, int length)
{
    if (length < 0 || length > kMaxIndexNameLength)
        return false;
    m_pattern.assign(pattern, pattern + length);
    m_bWildcard = std::any_of(m_pattern.begin(), m_pattern.end(), [](unsigned short c) { return c == '*' || c == '?'; });
    // The leading literal part narrows the walk: every name that begins with it.
    int literal = 0;
    while (literal < length && pattern[literal] != '*' && pattern[literal] != '?')
        ++literal;
    const unsigned short* upcase = m_pDirectory ? m_pDirectory->GetUpcaseTable() : nullptr;
    m_key.assign(pattern, pattern + literal);
    FoldIndexName(upcase, m_key.data(), literal);
    m_key.push_back(0);
    return true;
}

// With a pattern the zero is left out, so `ab*` compares 2 units and meets every name with that
// prefix; the plain name `ab` compares 3.
void CFindHandle::BuildKey(_B_PLUS_TREE_COMPARE_BLOCK* block)
{
    int literal = static_cast<int>(m_key.size()) - 1;
    block->Key = m_key.data();
    block->SegmentList = nullptr;
    block->SegmentCount = 1;
    block->ExactMatch = 0;
    // A name compares over its terminator too, so only equal names match it.
    block->CompareLength = m_bWildcard ? literal : literal + 1;
}

bool CFindHandle::Restart()
{
    if (!m_pDirectory)
        return false;
    CIndexRoot* root = m_pDirectory->GetDirectoryRoot();
    if (!root || !InitializeSearchData())
        return false;
    m_pSearchData->Node = root;
    return true;
}

// Text after `*` is not compared, so `ab*c` takes `abx`. A `?` needs a unit to stand for: `a?`
// takes `ab` but neither `a` nor `abc`.
bool CFindHandle::MatchPattern(const unsigned short* upcase, const unsigned short* pattern, int patternLength,
                               const unsigned short* name, int nameLength)
{
    for (int i = 0; i < patternLength; ++i) {
        unsigned short p = pattern[i];
        if (p == '*')
            return true;
        if (i >= nameLength)
            return false;
        if (p != '?' && FoldIndexUnit(upcase, p) != FoldIndexUnit(upcase, name[i]))
            return false;
    }
    return patternLength == nameLength;
}

bool CFindHandle::Accept(CIndexEntry* entry)
{
    if (entry->IsEndEntry() || ReferenceRecord(entry->GetFileReference()) < kFirstUserRecord)
        return false;
    // A lookup of one name skips the name space test below, so a file is also found by its 8.3
    // name.
    if (!m_bWildcard)
        return true;
    // A listing shows a file once, by its long name: an 8.3 name of its own has a companion.
    if (entry->GetEntry()[kIndexEntryNameSpace] == kNameSpaceDos)
        return false;
    unsigned short name[kMaxIndexNameLength + 1];
    int length = entry->GetNameLength();
    entry->GetFileName(name, 2 * length);
    return MatchPattern(m_pDirectory->GetUpcaseTable(), m_pattern.data(), static_cast<int>(m_pattern.size()), name,
                        length);
}

void CFindHandle::SetCurrentEntry(const CIndexEntry* entry)
{
    // The bytes are copied because the entry itself may not outlive a change of the directory, and
    // UpdateContent needs the name afterwards.
    m_CurrentEntry.assign(entry->GetEntry(), entry->GetEntry() + entry->GetEntrySize());
}

unsigned int CFindHandle::Filter(unsigned int r, CBPlusTreeItem* item, CIndexEntry** entry,
                                 _B_PLUS_TREE_COMPARE_BLOCK* block)
{
    while (r == ERROR_SUCCESS) {
        auto* e = static_cast<CIndexEntry*>(item);
        if (Accept(e)) {
            SetCurrentEntry(e);
            *entry = e;
            return ERROR_SUCCESS;
        }
        r = GetNextMatchedItem(&item, block);
    }
    return r;
}

unsigned int CFindHandle::SearchFile(CIndexEntry** entry)
{
    *entry = nullptr;
    m_bContentChanged = false;
    m_bResumeBySearch = false;
    if (m_key.empty())
        return ERROR_FILE_NOT_FOUND;
    if (!m_bWildcard && m_pattern.empty())
        return ERROR_FILE_NOT_FOUND;
    if (!Restart())
        return m_pDirectory && !m_pDirectory->GetDirectoryRoot() ? ERROR_FILE_CORRUPT : ERROR_NOT_ENOUGH_MEMORY;
    _B_PLUS_TREE_COMPARE_BLOCK block{};
    BuildKey(&block);
    CBPlusTreeItem* item = nullptr;
    unsigned int r = SearchMatchedItem(&item, &block);
    if (m_bWildcard || r != ERROR_SUCCESS)
        return Filter(r, item, entry, &block);

    // One name: among names equal under the fold, the one of the same case wins.
    int length = static_cast<int>(m_pattern.size());
    CIndexEntry* first = nullptr;
    while (r == ERROR_SUCCESS) {
        auto* e = static_cast<CIndexEntry*>(item);
        if (Accept(e)) {
            bool same = e->GetNameLength() == length;
            for (int i = 0; same && i < length; ++i)
                same = GetLe16(e->GetEntry() + kIndexEntryName + 2 * i) == m_pattern[i];
            if (same) {
                SetCurrentEntry(e);
                *entry = e;
                return ERROR_SUCCESS;
            }
            // Say `Foo` and `foo` both exist and `Foo` comes first: a search for `foo` only notes
            // `Foo` here and goes on to `foo`. For `FOO` neither has the same case, so the walk
            // runs out and the first one is looked up again.
            if (!first)
                first = e;
        }
        r = GetNextMatchedItem(&item, &block);
    }
    if (r != ERROR_FILE_NOT_FOUND || !first)
        return r;
    // Back to the first one, so that the cursor stands on it.
    if (!Restart())
        return ERROR_NOT_ENOUGH_MEMORY;
    r = SearchMatchedItem(&item, &block);
    while (r == ERROR_SUCCESS && !Accept(static_cast<CIndexEntry*>(item)))
        r = GetNextMatchedItem(&item, &block);
    if (r == ERROR_SUCCESS) {
        SetCurrentEntry(static_cast<CIndexEntry*>(item));
        *entry = static_cast<CIndexEntry*>(item);
    }
    return r;
}

unsigned int CFindHandle::UpdateContent()
{
    if (!m_bContentChanged)
        return ERROR_SUCCESS;
    m_bContentChanged = false;
    // The last entry counts as gone until the exact lookup below finds it; with no entry answered
    // yet, the next step searches from the root.
    m_bResumeBySearch = true;
    if (!Restart())
        return m_pDirectory && !m_pDirectory->GetDirectoryRoot() ? ERROR_FILE_CORRUPT : ERROR_NOT_ENOUGH_MEMORY;
    if (m_CurrentEntry.size() < kIndexEntryName)
        return ERROR_SUCCESS;
    int length = m_CurrentEntry[kIndexEntryNameLength];
    if (kIndexEntryName + 2u * length > m_CurrentEntry.size())
        return ERROR_SUCCESS;
    unsigned short key[kMaxIndexNameLength + 1];
    for (int i = 0; i < length; ++i)
        key[i] = GetLe16(&m_CurrentEntry[kIndexEntryName + 2 * i]);
    FoldIndexName(m_pDirectory->GetUpcaseTable(), key, length);
    key[length] = 0;
    // An exact lookup stops where the name is or would be, which is where the walk goes on.
    _B_PLUS_TREE_COMPARE_BLOCK block{1, key, nullptr, 0, length + 1};
    CBPlusTreeItem* item = nullptr;
    unsigned int r = SearchMatchedItem(&item, &block);
    if (r == ERROR_SUCCESS) {
        // Found, so the cursor stands on the entry already answered and the next step has to move
        // past it.
        m_bResumeBySearch = false;
        return ERROR_SUCCESS;
    }
    return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
}

unsigned int CFindHandle::GetNextMatchFile(CIndexEntry** entry)
{
    *entry = nullptr;
    if (!m_pSearchData && !m_bContentChanged)
        return ERROR_FILE_NOT_FOUND;
    if (unsigned int r = UpdateContent())
        return r;
    _B_PLUS_TREE_COMPARE_BLOCK block{};
    BuildKey(&block);
    CBPlusTreeItem* item = nullptr;
    unsigned int r;
    // The search takes the item at the cursor's place, which has not been answered yet; a plain
    // step from there would pass over it.
    if (m_bResumeBySearch) {
        m_bResumeBySearch = false;
        r = SearchMatchedItem(&item, &block);
    } else {
        r = GetNextMatchedItem(&item, &block);
    }
    return Filter(r, item, entry, &block);
}
