/*
 * Gives the update tests real surroundings: temporary folders, throwaway certificates, a Python
 * HTTPS server, Ed25519 signatures and Debian packages. Apart from the server itself, outside
 * tools run through RunQuiet, which waits for them. Test and server talk through files: SetRoutes
 * writes routes.json for the server, and Requests reads the log it is given. Failures don't throw;
 * they show as an empty path or string, false, or a port of 0, so callers have to check.
 */
#include "UpdateTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <openssl/evp.h>

#ifndef TW_UPDATE_TEST_DIR
#error TW_UPDATE_TEST_DIR names the folder of https_server.py
#endif

// POSIX leaves this declaration to the program. It is passed to the spawn calls so that children
// get the test's own environment.
extern char** environ;

namespace updatetest {

// Returns the exit code, or -1 for an empty list, a failed start or an end by signal, so only 0
// means success. No shell is involved, and blanks in arguments need no quoting.
int RunQuiet(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return -1;
    // argv needs writable strings. The copy isn't changed after the pointers are taken, so they
    // stay valid.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With empty input a tool that asks a question gets end of file instead of waiting at the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would be read before the child
    // has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses TMPDIR only if it is an absolute path. With the prefix tw-flow and no TMPDIR the pattern is
// /tmp/tw-flow.XXXXXX. On failure m_path stays empty.
TempFolder::TempFolder(const char* prefix)
{
    const char* base = getenv("TMPDIR");
    std::string name = std::string(base && base[0] == '/' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X characters in name itself, so the path is taken only after it has
    // succeeded.
    if (mkdtemp(name.data()))
        m_path = name;
}

TempFolder::~TempFolder()
{
    if (!m_path.empty())
        RunQuiet({"rm", "-rf", "--", m_path});
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content. Folders aren't created, so a missing parent gives false.
bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Returns sorted paths relative to the folder, for example "a" and "a/b". A missing folder gives
// an empty list, so a test for leftovers passes whether the folder is empty or was never created.
std::vector<std::string> ListTree(const std::string& folder)
{
    std::vector<std::string> names;
    std::function<void(const std::string&)> walk = [&](const std::string& relative) {
        std::string path = relative.empty() ? folder : folder + "/" + relative;
        DIR* dir = opendir(path.c_str());
        if (!dir)
            return;
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string child = relative.empty() ? name : relative + "/" + name;
            names.push_back(child);
            // Only real folders are entered. A link to a folder is listed but not followed, so a
            // loop of links can't trap the walk.
            if (entry->d_type == DT_DIR)
                walk(child);
        }
        closedir(dir);
    };
    walk("");
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Writes name.key and a self-signed name.pem. The key isn't encrypted, so the later signing step
// needs no password.
bool MakeCa(const std::string& folder, const std::string& name, const std::string& subject)
{
    return RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", folder + "/" + name + ".key", "-out", folder + "/" + name + ".pem",
                     "-days", "2", "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
}

}  // namespace

HttpsServer::HttpsServer()
{
    std::string dir = m_folder.Path();
    if (dir.empty())
        return;
    m_caFile = dir + "/ca.pem";
    m_otherCaFile = dir + "/other-ca.pem";
    WriteFile(dir + "/server.ext",
              "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // The order counts, since the last step needs the CA key and the request made before it. The
    // second CA signs nothing and serves only as a wrong one.
    bool ok = MakeCa(dir, "ca", "/CN=Tarnwell Test CA") && MakeCa(dir, "other-ca", "/CN=Another Test CA") &&
              RunQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}) == 0 &&
              RunQuiet({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", m_caFile, "-CAkey",
                        dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
                        dir + "/server.ext"}) == 0;
    if (!ok)
        return;
    // Routes and log are created before the server starts, so it finds both files from the
    // beginning.
    SetRoutes(nlohmann::json::object());
    WriteFile(dir + "/requests.log", "");

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on its standard
    // output doesn't carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> args{"python3", std::string(TW_UPDATE_TEST_DIR) + "/https_server.py",
                                  dir + "/server.pem", dir + "/server.key", dir + "/routes.json",
                                  dir + "/requests.log"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end; otherwise the read loop below would wait forever if
    // the server died without printing a line.
    close(out[1]);
    if (rc != 0) {
        m_pid = -1;
        close(out[0]);
        return;
    }
    std::string line;
    char c;
    // Blocks until the first line is complete or the server has gone, so the constructor returns
    // only once the ports are known. A line such as "40001 40002" gives the HTTPS port and then
    // the plain one.
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    if (sscanf(line.c_str(), "%d %d", &m_port, &m_plainPort) != 2)
        m_port = 0;
}

HttpsServer::~HttpsServer()
{
    // The guard matters because kill with -1 would signal each process the user may signal.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status;
        // Collects the child so that no zombie remains and the process is gone before its folder
        // is removed.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string HttpsServer::Base() const
{
    return "https://127.0.0.1:" + std::to_string(m_port);
}

std::string HttpsServer::Url(const std::string& pathAndQuery) const
{
    return Base() + pathAndQuery;
}

std::string HttpsServer::PlainUrl(const std::string& pathAndQuery) const
{
    return "http://127.0.0.1:" + std::to_string(m_plainPort) + pathAndQuery;
}

void HttpsServer::SetRoutes(const nlohmann::json& routes)
{
    // The copy kept here lets Route add one path without reading the file back.
    m_routes = routes;
    // Written beside and renamed, so the server never reads half a file.
    std::string path = m_folder.File("routes.json");
    WriteFile(path + ".new", m_routes.dump());
    rename((path + ".new").c_str(), path.c_str());
}

// Adds the path or replaces an earlier route for it. The others stay in place.
void HttpsServer::Route(const std::string& path, const nlohmann::json& route)
{
    nlohmann::json routes = m_routes;
    routes[path] = route;
    SetRoutes(routes);
}

void HttpsServer::RouteJson(const std::string& path, const nlohmann::json& answer)
{
    // The body is a string holding the JSON text, so the routes file contains it as JSON within
    // JSON.
    Route(path, {{"status", 200}, {"body", answer.dump()}, {"headers", {{"Content-Type", "application/json"}}}});
}

std::vector<std::string> HttpsServer::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream log(ReadFile(m_folder.File("requests.log")));
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

void HttpsServer::ClearRequests()
{
    WriteFile(m_folder.File("requests.log"), "");
}

SigningKey::SigningKey()
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    // m_key is set only if key generation succeeds.
    if (context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1)
        m_key = key;
    EVP_PKEY_CTX_free(context);
}

SigningKey::~SigningKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

std::array<uint8_t, 32> SigningKey::PublicKey() const
{
    std::array<uint8_t, 32> key{};
    size_t length = key.size();
    // length tells OpenSSL the size of the buffer; a raw Ed25519 public key fills exactly 32
    // bytes.
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(m_key), key.data(), &length);
    return key;
}

std::string SigningKey::PublicKeyHex() const
{
    std::string hex;
    // Two digits and the terminating zero. Byte 10 becomes "0a", so the result always has 64
    // characters.
    char digits[3];
    for (uint8_t byte : PublicKey()) {
        snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

std::string SigningKey::Sign(const std::string& bytes) const
{
    std::string signature(64, '\0');
    size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named, and the message has to be signed in a
    // single call.
    if (!context || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(m_key)) != 1 ||
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
        signature.clear();
    EVP_MD_CTX_free(context);
    return signature;
}

bool SigningKey::SignFile(const std::string& file, const std::string& signatureFile) const
{
    std::string signature = Sign(ReadFile(file));
    return signature.size() == 64 && WriteFile(signatureFile, signature);
}

// Builds a minimal package and returns its path, or an empty string if dpkg-deb fails. The source
// tree stays in the folder until its owner removes it.
std::string MakeDeb(const std::string& folder, const std::string& name, const std::string& version)
{
    std::string tree = folder + "/" + name + "-" + version;
    RunQuiet({"mkdir", "-p", tree + "/DEBIAN", tree + "/usr/share/" + name});
    WriteFile(tree + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: Tarnwell tests <tests@example.invalid>\n"
                                            "Description: update test package\n");
    // Makes the contents differ between versions, not just the control data.
    WriteFile(tree + "/usr/share/" + name + "/version", version + "\n");
    std::string deb = folder + "/" + name + "_" + version + "_all.deb";
    // Files in the package belong to root even when the test runs as an ordinary user.
    if (RunQuiet({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, deb}) != 0)
        return "";
    return deb;
}

}  // namespace updatetest
