#pragma once
// Find handle of the exFAT adapter: either a listing of a directory or one entry.
#include <string>

#include "ExFatEngine.h"
#include "VolumeTypes.h"

class CDirectoryIterator {
public:
    explicit CDirectoryIterator(exfat* volume) : m_volume(volume) {}
    ~CDirectoryIterator();
    CDirectoryIterator(const CDirectoryIterator&) = delete;
    CDirectoryIterator& operator=(const CDirectoryIterator&) = delete;

    // `path` is a UTF-8 path: with `listing`, of a directory whose children are wanted; else of
    // the one entry wanted.
    bool FirstFile(const char* path, bool listing, _FIND_FILE_DATA* record);
    bool NextFile(_FIND_FILE_DATA* record);
    static void Node2Finddata(const exfat_node* node, _FIND_FILE_DATA* record);

private:
    void Close();

    bool m_enumerate = false;
    bool m_open = false;  // m_iterator holds a listing
    exfat_iterator m_iterator;
    exfat_node* m_node = nullptr;
    std::string m_pattern;
    exfat* m_volume;
};
