#pragma once
// Programs the daemons run as root, and programs the tests run as another user, copied out of the
// build tree into a fresh folder of the test's own. The daemons run a program only when it and
// every folder above it are root's and writable by nobody else, and a clone may sit anywhere: in
// a 0700 home folder (other users cannot reach the build tree) or under /tmp (writable by all, so
// nothing below it counts as root's only, not even a root folder in it: the daemons judge folders
// as sshd does, sticky or not). So the folder is made under /run (root's, 0755, on every system
// with systemd), 0755 itself, and removed when the test ends.
#include <string>
#include <vector>

class RootPrograms {
public:
    // Copies each program (a path) into the folder under its own name, root's and 0755.
    explicit RootPrograms(const std::vector<std::string>& programs = {});
    ~RootPrograms();
    RootPrograms(const RootPrograms&) = delete;
    RootPrograms& operator=(const RootPrograms&) = delete;

    // Everything is in place; else error() says what went wrong.
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& dir() const { return m_dir; }
    // The copy of a program by its name ("corbeld").
    std::string operator/(const std::string& name) const { return m_dir + "/" + name; }

    // One more program: a copy of `program`, or a stand-in with `text` as its content.
    bool add(const std::string& program);
    bool write(const std::string& name, const std::string& text);

private:
    void fail(const std::string& text);
    std::string m_dir;
    std::string m_error;
};
