// Resolving UTF-8 paths to nodes, and directory listings.
#include <cstring>
#include <string>

#include "ExFatEngine.h"

namespace {
// The components of a path, "/" separated; empty components are dropped.
std::vector<std::string> components(const char* path)
{
    std::vector<std::string> out;
    const char* p = path;
    while (*p) {
        while (*p == '/') p++;
        const char* start = p;
        while (*p && *p != '/') p++;
        // A trailing slash leaves start at the terminator and adds nothing: "/a//b/" gives "a" and
        // "b", while "/" gives an empty list, which walk resolves to the root.
        if (p > start) out.emplace_back(start, size_t(p - start));
    }
    return out;
}

// Converts into a local buffer first, so out is written only on success; it must hold
// EXFAT_NAME_MAX + 1 units, terminator included.
int name_to_utf16(const std::string& comp, uint16_t* out)
{
    uint16_t buffer[EXFAT_NAME_MAX + 2] = {};
    int rc = utf8_to_utf16(buffer, comp.c_str(), EXFAT_NAME_MAX + 2, comp.size());
    if (rc != 0) return rc;
    size_t len = utf16_length(buffer);
    if (len > EXFAT_NAME_MAX) return -EXFAT_ENAMETOOLONG;
    if (len == 0) return -EXFAT_ENOENT;
    memcpy(out, buffer, (len + 1) * 2);
    return 0;
}

// The child of `dir` named `name`, referenced; -2 when there is none.
int lookup_name(exfat* ef, exfat_node* dir, exfat_node** node, const std::string& name)
{
    *node = nullptr;
    uint16_t buffer[EXFAT_NAME_MAX + 1] = {};
    int rc = name_to_utf16(name, buffer);
    if (rc != 0) return rc;
    rc = exfat_cache_directory(ef, dir);
    if (rc != 0) return rc;
    for (exfat_node* c = dir->child; c; c = c->next) {
        if (exfat_name_equal(ef, c->name, buffer)) {
            *node = exfat_get_node(c);
            return 0;
        }
    }
    return -EXFAT_ENOENT;
}

// Walks `comps[0 .. count)` from the root; answers the node reached, referenced.
int walk(exfat* ef, const std::vector<std::string>& comps, size_t count, exfat_node** out)
{
    exfat_node* node = exfat_get_node(ef->root);
    for (size_t i = 0; i < count; i++) {
        // Skipped before the directory test, so "f/." resolves to f even when f is a file. ".."
        // gets no such treatment and is looked up like other names.
        if (comps[i] == ".") continue;
        if (!(node->flags & EXFAT_ATTRIB_DIR)) {
            exfat_put_node(ef, node);
            return -EXFAT_ENOTDIR;
        }
        exfat_node* child;
        int rc = lookup_name(ef, node, &child, comps[i]);
        // Let go whether or not the child was found: on success the child already carries its own
        // reference, on failure the walk must leave none behind.
        exfat_put_node(ef, node);
        if (rc != 0) return rc;
        node = child;
    }
    *out = node;
    return 0;
}

// The bound of 0x80 matters because strchr narrows its argument to a char: without it, unit 0x012A
// would be taken for "*" (0x2A).
bool refused_character(unsigned c)
{
    return (c >= 1 && c <= 31) || (c < 0x80 && strchr("\"*/:<>?\\|", int(c)) != nullptr);
}
}  // namespace

int exfat_lookup(exfat* ef, exfat_node** node, const char* path)
{
    *node = nullptr;
    std::vector<std::string> comps = components(path);
    return walk(ef, comps, comps.size(), node);
}

// On success parent is referenced, and node is either referenced or null when the name is still
// free; on failure both are null. The name buffer needs EXFAT_NAME_MAX + 2 units, as all of them
// are cleared.
int exfat_split(exfat* ef, exfat_node** parent, exfat_node** node, uint16_t* name, const char* path)
{
    *parent = nullptr;
    *node = nullptr;
    memset(name, 0, (EXFAT_NAME_MAX + 2) * sizeof(uint16_t));
    std::vector<std::string> comps = components(path);
    if (comps.empty() || comps.back() == ".") return -EXFAT_ENOENT;
    exfat_node* dir;
    int rc = walk(ef, comps, comps.size() - 1, &dir);
    if (rc != 0) return rc;
    // walk tests a node only before stepping down from it, so for "/f/x" with f a file it succeeds
    // and returns f.
    if (!(dir->flags & EXFAT_ATTRIB_DIR)) {
        exfat_put_node(ef, dir);
        return -EXFAT_ENOTDIR;
    }
    const std::string& last = comps.back();
    // exFAT names cannot hold these: a name that does is not a name, rather than one not found.
    // Neither written as themselves nor in the private-use form that stands for them as stored.
    for (unsigned char c : last) {
        if (refused_character(c)) {
            exfat_put_node(ef, dir);
            return -EXFAT_EINVAL;
        }
    }
    rc = name_to_utf16(last, name);
    for (size_t i = 0; rc == 0 && name[i]; i++)
        if (refused_character(name[i])) rc = -EXFAT_EINVAL;
    if (rc == 0) {
        rc = lookup_name(ef, dir, node, last);
        // A missing last component is a valid answer here, since callers creating or renaming need
        // the parent and the converted name.
        if (rc == -EXFAT_ENOENT) rc = 0;
    }
    if (rc != 0) {
        exfat_put_node(ef, dir);
        return rc;
    }
    *parent = dir;
    return 0;
}

int exfat_opendir(exfat* ef, exfat_node* dir, exfat_iterator* it)
{
    exfat_get_node(dir);
    int rc = exfat_cache_directory(ef, dir);
    if (rc != 0) {
        exfat_put_node(ef, dir);
        return rc;
    }
    it->parent = dir;
    it->children.clear();
    // The listing is a snapshot: a reference on each child keeps the nodes usable while entries
    // are added to or unlinked from the directory.
    for (exfat_node* c = dir->child; c; c = c->next) it->children.push_back(exfat_get_node(c));
    it->next = 0;
    return 0;
}

exfat_node* exfat_readdir(exfat* ef, exfat_iterator* it)
{
    (void)ef;
    while (it->next < it->children.size()) {
        exfat_node* node = it->children[it->next++];
        if (node->flags & EXFAT_ATTRIB_UNLINKED) continue;  // deleted since the listing began
        // The caller gets a reference of its own, to be put separately from the one the iterator
        // holds until exfat_closedir.
        return exfat_get_node(node);
    }
    return nullptr;
}

void exfat_closedir(exfat* ef, exfat_iterator* it)
{
    for (exfat_node* c : it->children) exfat_put_node(ef, c);
    it->children.clear();
    exfat_put_node(ef, it->parent);
    it->parent = nullptr;
}
