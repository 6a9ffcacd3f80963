#include "CDirectoryIterator.h"

#include <cstring>

CDirectoryIterator::~CDirectoryIterator() { Close(); }

void CDirectoryIterator::Close()
{
    if (m_open) exfat_closedir(m_volume, &m_iterator);
    m_open = false;
    exfat_put_node(m_volume, m_node);
    m_node = nullptr;
}

void CDirectoryIterator::Node2Finddata(const exfat_node* node, _FIND_FILE_DATA* record)
{
    size_t len = 0;
    while (len < EXFAT_NAME_MAX && node->name[len]) len++;
    memcpy(record->cFileName, node->name, len * 2);
    record->cFileName[len] = 0;
    record->ftCreationTime = UnixSecondsToFileTime(node->crtime);
    record->ftLastAccessTime = UnixSecondsToFileTime(node->atime);
    record->ftLastWriteTime = UnixSecondsToFileTime(node->mtime);
    record->nFileSizeHigh = uint32_t(node->size >> 32);
    record->nFileSizeLow = uint32_t(node->size);
    record->FileId = node->id;
    record->dwFileAttributes = node->flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                              FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
}

bool CDirectoryIterator::FirstFile(const char* path, bool listing, _FIND_FILE_DATA* record)
{
    if (!path || !record) return false;
    m_pattern = path;
    m_enumerate = listing;
    if (exfat_lookup(m_volume, &m_node, m_pattern.c_str()) != 0) return false;
    if ((m_node->flags & EXFAT_ATTRIB_DIR) && m_enumerate) {
        if (exfat_opendir(m_volume, m_node, &m_iterator) != 0) {
            exfat_error("failed to open directory '%s'", m_pattern.c_str());
            return false;
        }
        m_open = true;
        return NextFile(record);
    }
    m_enumerate = false;
    Node2Finddata(m_node, record);
    return true;
}

bool CDirectoryIterator::NextFile(_FIND_FILE_DATA* record)
{
    if (!record || !m_enumerate || !m_open) return false;
    exfat_node* child = exfat_readdir(m_volume, &m_iterator);
    if (!child) return false;
    Node2Finddata(child, record);
    exfat_put_node(m_volume, child);
    return true;
}
