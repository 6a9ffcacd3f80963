#pragma once
// What the update tests share: a scripted HTTPS server on 127.0.0.1 with certificates made at
// start, an Ed25519 signing key made at start, tiny .deb packages, and temporary folders.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace updatetest {

// Runs a program found in PATH with its output thrown away; its exit status, -1 when it did not
// exit. posix_spawn, so it is safe beside threads.
int RunQuiet(const std::vector<std::string>& arguments);

class TempFolder {
public:
    explicit TempFolder(const char* prefix = "tw-update");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
// Files and folders below `folder` (relative names, sorted); empty when it does not exist.
std::vector<std::string> ListTree(const std::string& folder);

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    bool Ready() const { return m_port > 0; }
    std::string Url(const std::string& pathAndQuery) const;
    std::string Base() const;  // https://127.0.0.1:PORT
    // The same routes over plain http, which the client must never take.
    std::string PlainUrl(const std::string& pathAndQuery) const;
    const std::string& CaFile() const { return m_caFile; }
    // A CA that did not sign the server's certificate.
    const std::string& OtherCaFile() const { return m_otherCaFile; }
    std::string Folder() const { return m_folder.Path(); }

    // Replaces all routes / sets one route (see https_server.py for the fields).
    void SetRoutes(const nlohmann::json& routes);
    void Route(const std::string& path, const nlohmann::json& route);
    void RouteJson(const std::string& path, const nlohmann::json& answer);
    // Request lines seen ("GET /path?query"), oldest first.
    std::vector<std::string> Requests() const;
    void ClearRequests();

private:
    TempFolder m_folder{"tw-https"};
    std::string m_caFile, m_otherCaFile;
    nlohmann::json m_routes = nlohmann::json::object();
    pid_t m_pid = -1;
    int m_port = 0;
    int m_plainPort = 0;
};

class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    std::array<uint8_t, 32> PublicKey() const;
    std::string PublicKeyHex() const;
    std::string Sign(const std::string& bytes) const;  // 64 bytes
    bool SignFile(const std::string& file, const std::string& signatureFile) const;

private:
    void* m_key = nullptr;  // EVP_PKEY
};

// Builds a .deb of `name` `version` (Architecture all, one small file) in `folder`; its path, or
// "" when dpkg-deb failed.
std::string MakeDeb(const std::string& folder, const std::string& name, const std::string& version);

}  // namespace updatetest
