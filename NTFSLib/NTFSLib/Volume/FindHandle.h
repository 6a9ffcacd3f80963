#pragma once
// A cursor over one directory's index: looks one name up or walks the names that match a
// pattern, in collation order. It survives changes of its directory: the directory tells it,
// and it finds its place again by the last entry it answered.
#include <cstdint>
#include <vector>

#include "B+Tree/BPlusTreeNode.h"
#include "B+Tree/IndexEntry.h"
#include "Library/Share.h"

class CDirectory;
class CNTFSVolume;

class CFindHandle : public CShareElement, public CBPlusTreeNode {
public:
    // Takes over one reference of `directory`; joins the volume's find handles with one reference.
    CFindHandle(CDirectory* directory, CNTFSVolume* volume);
    ~CFindHandle() override;

    // Stores the pattern ('*' ends the compared part, '?' stands for one unit). False without memory.
    bool GenerateSearchData(const unsigned short* pattern, int length);
    // The first match: 0 and the entry, 2 when nothing matches, or the error of a damaged index.
    unsigned int SearchFile(CIndexEntry** entry);
    // The next match after the last one answered; 2 at the end.
    unsigned int GetNextMatchFile(CIndexEntry** entry);
    // Re-finds the cursor after a change of the directory (only when told of one).
    unsigned int UpdateContent();
    // Remembers the entry answered last (the place to come back to after a change).
    void SetCurrentEntry(const CIndexEntry* entry);
    const std::vector<uint8_t>& GetCurrentEntry() const { return m_CurrentEntry; }

    int RefreshContent(unsigned int code, void* data) override;
    void DirectoryGone() { m_pDirectory = nullptr; }
    CDirectory* GetDirectory() const { return m_pDirectory; }
    bool HasWildcard() const { return m_bWildcard; }

    // Whether `name` matches the pattern: ASCII and other letters compare through the volume's
    // $UpCase; without '*' the pattern must cover the whole name.
    static bool MatchPattern(const unsigned short* upcase, const unsigned short* pattern, int patternLength,
                             const unsigned short* name, int nameLength);

    // ---- tree head ----
    int SetDirty() override { return 1; }
    int ClearDirty() override { return 0; }
    unsigned int ReinsertItem(CBPlusTreeItem*) override { return 0; }
    unsigned int GetLowestNonEmptyChild(CBPlusTreeNode** node) override {
        *node = nullptr;
        return 0;
    }
    bool IsLeaf() override { return false; }
    unsigned int ExpandNode(CBPlusTreeItem**) override { return 0; }
    void ReleaseNode(CBPlusTreeNode*) override {}
    bool CanAddItem(CBPlusTreeItem*) override { return false; }
    int InsertItem(CBPlusTreeItem*, CBPlusTreeItem*, CBPlusTreeItem**) override { return -1; }
    unsigned int GenerateParentItem(CBPlusTreeItem** item) override {
        *item = nullptr;
        return 0;
    }
    bool ExactlyMatch(CBPlusTreeItem* item, int returned, _B_PLUS_TREE_COMPARE_BLOCK* block) override {
        return returned || !item->HasChild() || block->ExactMatch;
    }
    long long DescentLimit() override;

private:
    bool Restart();
    void BuildKey(_B_PLUS_TREE_COMPARE_BLOCK* block);
    // Steps until an entry passes the pattern test and the listing rules.
    unsigned int Filter(unsigned int r, CBPlusTreeItem* item, CIndexEntry** entry, _B_PLUS_TREE_COMPARE_BLOCK* block);
    bool Accept(CIndexEntry* entry);

    CDirectory* m_pDirectory;
    CNTFSVolume* m_pVolume;
    bool m_bContentChanged = false;
    bool m_bResumeBySearch = false; // the last entry is gone: the cursor stands where it was
    bool m_bWildcard = false;
    std::vector<unsigned short> m_pattern;       // as given
    std::vector<unsigned short> m_key;           // leading literal part, folded, zero-terminated
    std::vector<uint8_t> m_CurrentEntry;
};
