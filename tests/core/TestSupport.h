#pragma once
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// True when main() gave this test process a /tmp of its own (tmpfs in a private mount
// namespace), so the product log path can be written and read without touching the host.
bool HasPrivateTmp();

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/tw-core-XXXXXX";
        if (mkdtemp(name))
            m_path = name;
    }
    ~TempDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<unsigned char> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An image whose every byte tells its offset, so misplaced transfers show.
inline std::vector<unsigned char> PatternBytes(size_t size, unsigned seed = 1)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i / 512) * 7 + i * seed + seed);
    return bytes;
}

// What the service log gained since the mark was taken (empty without a private /tmp).
class LogMark {
public:
    LogMark() : m_size(ReadFileText("/tmp/mounter-log.log").size()) {}
    std::string NewText() const
    {
        std::string text = ReadFileText("/tmp/mounter-log.log");
        return text.size() > m_size ? text.substr(m_size) : std::string();
    }
    // The messages of the new lines, without the "[fuse]" and time prefix.
    std::vector<std::string> NewMessages() const
    {
        std::vector<std::string> messages;
        std::string text = NewText();
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            messages.push_back(line.size() >= 29 ? line.substr(29) : line);
        }
        return messages;
    }

private:
    size_t m_size;
};

// Unpacks the named Windows-made BitLocker volumes into `dir`; false when the test data is
// not there.
inline bool UnpackBitLockerImages(const std::string& dir, const std::vector<std::string>& names)
{
    std::string archive = TW_TEST_DATA "/bitlocker/bitlocker-images.tar.xz";
    if (access(archive.c_str(), R_OK) != 0)
        return false;
    std::string command = "tar xJSf '" + archive + "' -C '" + dir + "'";
    for (const auto& name : names)
        command += " '" + name + "'";
    return std::system(command.c_str()) == 0;
}

struct RunResult {
    int status = -1;
    std::string output;  // what the service wrote on standard output
    std::string errors;  // and on standard error
    std::vector<std::string> log;  // the service's log lines, without their time prefix
    std::string logText;
};

// Runs the mount service with `input` on its standard input, as `user` (uid and gid; 0: as
// ourselves); what it wrote and logged.
inline RunResult RunStelvane(const std::vector<std::string>& arguments, const std::string& input = "",
                             uid_t user = 0)
{
    LogMark mark;
    int in[2];
    if (pipe(in) != 0)
        return {};
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    if (out == nullptr || err == nullptr)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
            _exit(126);
        std::vector<char*> argv;
        static std::string program = STELVANE_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = arguments;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    if (!input.empty())
        (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.log = mark.NewMessages();
    run.logText = mark.NewText();
    for (auto [file, text] : {std::pair{out, &run.output}, std::pair{err, &run.errors}}) {
        rewind(file);
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;)
            text->append(buffer, n);
        fclose(file);
    }
    return run;
}
