#pragma once
// HTTPS GET on libcurl, for the update kit and the FUSE updater. Only https is spoken, also on
// redirects (at most 5); the peer's certificate and host name are always checked (against the
// system's store, or the CA file given, for tests). A transfer succeeds only with a final status
// of 200, all bytes the server announced, and no more than `maxBytes`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

struct HttpOptions {
    long timeoutSeconds = 60;  // the whole transfer
    uint64_t maxBytes = 256 * 1024;
    // Abort when fewer than `lowSpeedBytes` per second arrive during `lowSpeedSeconds`; 0: off.
    long lowSpeedBytes = 0;
    long lowSpeedSeconds = 0;
    std::string caFile;  // empty: the system's certificate store
    // Set it (from any thread) to end the transfer soon, as a failure.
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct HttpResult {
    bool ok = false;
    long status = 0;  // the final HTTP status, 0 when none arrived
    std::string error;
    std::string body;  // HttpGet only
    uint64_t bytes = 0;
};

// True for an absolute https address with a host.
bool IsHttpsUrl(const std::string& url);
// The path part of an absolute address ("" when it has none or does not parse).
std::string UrlPath(const std::string& url);

// The body into memory.
HttpResult HttpGet(const std::string& url, const HttpOptions& options);
// The body into `fd` (written from its current offset); on failure the caller throws the file away.
HttpResult HttpDownload(const std::string& url, int fd, const HttpOptions& options);

}  // namespace platform
