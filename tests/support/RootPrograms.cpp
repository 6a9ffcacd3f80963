/*
 * Makes a folder with a random name under /run and fills it with copies owned by root. Failures
 * are not thrown: fail keeps the first one, which ok() and error() report, and an empty m_dir
 * makes add, write and the destructor do nothing.
 */
#include "RootPrograms.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

constexpr const char* kParent = "/run";

}  // namespace

RootPrograms::RootPrograms(const std::vector<std::string>& programs)
{
    struct stat st {};
    // lstat does not follow a link, so a linked /run is refused; mask 022 finds group or other
    // write bits: 0755 passes, 0775 leaves 020 and fails.
    if (lstat(kParent, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        fail(std::string(kParent) + " is not a folder of root's that only root may change");
        return;
    }
    std::string pattern = std::string(kParent) + "/tarnwell-tests-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        fail("mkdtemp under " + std::string(kParent) + ": " + strerror(errno));
        return;
    }
    m_dir = pattern;
    // mkdtemp makes the folder 0700, which other users could not enter.
    if (chmod(m_dir.c_str(), 0755) != 0)
        fail(m_dir + ": " + strerror(errno));
    for (const std::string& program : programs)
        add(program);
}

RootPrograms::~RootPrograms()
{
    if (m_dir.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void RootPrograms::fail(const std::string& text)
{
    if (m_error.empty())
        m_error = text;
}

bool RootPrograms::add(const std::string& program)
{
    if (m_dir.empty())
        return false;
    const std::string copy = *this / std::filesystem::path(program).filename().string();
    std::error_code error;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error || chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 0755) != 0) {
        fail("copy of " + program + ": " + (error ? error.message() : std::string(strerror(errno))));
        return false;
    }
    return true;
}

bool RootPrograms::write(const std::string& name, const std::string& text)
{
    if (m_dir.empty())
        return false;
    const std::string path = *this / name;
    // The temporary stream closes at the end of this statement, ahead of the change of owner and
    // mode.
    std::ofstream(path, std::ios::trunc) << text;
    if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 0755) != 0) {
        fail(path + ": " + strerror(errno));
        return false;
    }
    return true;
}
