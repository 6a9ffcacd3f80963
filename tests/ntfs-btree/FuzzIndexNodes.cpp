// libFuzzer target for the index parsers: the input is an INDX block (disk form) followed by
// an $INDEX_ROOT value; every parse either refuses the bytes or yields items that can be
// compared and walked without leaving the buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "B+Tree/IndexCollation.h"
#include "B+Tree/IndexEntry.h"
#include "B+Tree/IndexRecord.h"
#include "B+Tree/IndexRoot.h"

namespace {

void Exercise(CIndexNode& node) {
    unsigned short key[4] = {'A', 'B', 0, 0};
    _B_PLUS_TREE_COMPARE_BLOCK block{1, key, nullptr, 0, 3};
    for (int i = 0; i < node.GetItemCount(); ++i) {
        CIndexEntry* e = node.GetEntry(i);
        unsigned short name[kMaxIndexNameLength + 1];
        e->GetFileName(name, sizeof name);
        e->NodeCompare(&block);
        e->GetChildIndex();
        if (CBPlusTreeItem* copy = e->Duplicate()) {
            static_cast<CIndexEntry*>(copy)->AddChildRoom();
            copy->DetachChild();
            delete copy;
        }
    }
    node.IsLeaf();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kBlock = 4096;
    std::vector<uint8_t> image(kBlock, 0);
    for (size_t i = 0; i < kBlock && i < size; ++i)
        image[i] = data[i];
    CIndexRecord record(image.data(), static_cast<int>(kBlock), 0, nullptr);
    if (record.IsValid())
        Exercise(record);
    if (size > kBlock) {
        std::vector<uint8_t> value(data + kBlock, data + size);
        CIndexRoot root(value.data(), static_cast<uint32_t>(value.size()), nullptr);
        if (root.IsUsable())
            Exercise(root);
    }
    return 0;
}
