/*
 * Runs one blocking libcurl transfer per call and turns its outcome into an HttpResult. HttpGet
 * and HttpDownload differ in the sink they set in a Transfer, which Perform hands to both
 * callbacks: OnData stores the bytes and notes why it stopped, OnProgress watches the cancel flag.
 * Perform looks at those notes before curl's own code, since a refusal in OnData reaches curl only
 * as a general write error. The address helpers use curl's URL parser, not one of their own.
 */
#include "HttpClient.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <curl/curl.h>

namespace platform {
namespace {

void GlobalInit()
{
    // curl_global_init has to finish before the first handle is made; when several threads start
    // their first transfer together, one runs it and the others wait here.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One sink is in use: `memory` when set, else `fd`. The callbacks get a pointer to this struct, so
// it has to stay in place until curl_easy_perform returns.
struct Transfer {
    const HttpOptions* options;
    std::string* memory = nullptr;
    int fd = -1;
    uint64_t bytes = 0;
    bool overCap = false;
    bool writeFailed = false;
};

// A return other than `length` makes curl abort the transfer, so 0 is the stop signal; the flag
// set beside it tells Perform the reason.
size_t OnData(char* data, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    size_t length = size * count;
    // Tested before storing, so the sink never gets more than maxBytes: with 262144 allowed and
    // 262000 stored, a block of 200 is refused whole. This also covers an answer that announces no
    // length.
    if (transfer->bytes + length > transfer->options->maxBytes) {
        transfer->overCap = true;
        return 0;
    }
    if (transfer->memory) {
        transfer->memory->append(data, length);
    } else {
        size_t done = 0;
        // write may take only part of the block, so the rest is offered again from `done`.
        while (done < length) {
            ssize_t n = write(transfer->fd, data + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                transfer->writeFailed = true;
                return 0;
            }
            done += static_cast<size_t>(n);
        }
    }
    transfer->bytes += length;
    return length;
}

// curl calls this also while no data arrives, so a stalled transfer can be cancelled too; a
// non-zero return makes curl_easy_perform fail.
int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(context);
    return transfer->options->cancel && transfer->options->cancel->load() ? 1 : 0;
}

HttpResult Perform(const std::string& url, Transfer& transfer)
{
    HttpResult result;
    const HttpOptions& options = *transfer.options;
    if (!IsHttpsUrl(url)) {
        result.error = "not an https address";
        return result;
    }
    GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "no transfer handle";
        return result;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeoutSeconds);
    if (options.lowSpeedBytes > 0 && options.lowSpeedSeconds > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
    }
    // Refuses at once when the announced length is over the cap, before any of the body is
    // fetched.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line OnProgress would never run and `cancel`
    // would have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tarnwell");

    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    result.bytes = transfer.bytes;
    // The order matters: a stop by OnData also makes `code` an error, so its own reasons come
    // first. The status is judged last, because a 404 with a complete body is still CURLE_OK.
    if (transfer.overCap || code == CURLE_FILESIZE_EXCEEDED)
        result.error = "answer larger than allowed";
    else if (transfer.writeFailed)
        result.error = "could not write the download";
    else if (code != CURLE_OK)
        result.error = errorText[0] ? errorText : curl_easy_strerror(code);
    else if (result.status != 200)
        result.error = "HTTP status " + std::to_string(result.status);
    else
        result.ok = true;
    return result;
}

std::string UrlPart(const std::string& url, CURLUPart part)
{
    CURLU* handle = curl_url();
    if (!handle)
        return "";
    std::string value;
    char* text = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, part, &text, 0) == CURLUE_OK && text)
        value = text;
    // curl allocated `text`; it is still null when parsing failed, which curl_free accepts.
    curl_free(text);
    curl_url_cleanup(handle);
    return value;
}

}  // namespace

bool IsHttpsUrl(const std::string& url)
{
    // libcurl forgives "https:/host" and "https:///host"; an address from a server must be exact.
    if (url.size() < 9 || strncasecmp(url.c_str(), "https://", 8) != 0 || url[8] == '/' ||
        url.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    return UrlPart(url, CURLUPART_SCHEME) == "https" && !UrlPart(url, CURLUPART_HOST).empty();
}

std::string UrlPath(const std::string& url)
{
    return UrlPart(url, CURLUPART_PATH);
}

HttpResult HttpGet(const std::string& url, const HttpOptions& options)
{
    std::string body;
    Transfer transfer{&options};
    transfer.memory = &body;
    HttpResult result = Perform(url, transfer);
    // The body of a failed answer, such as an error page, is dropped here and never reaches the
    // caller.
    if (result.ok)
        result.body = std::move(body);
    return result;
}

HttpResult HttpDownload(const std::string& url, int fd, const HttpOptions& options)
{
    Transfer transfer{&options};
    // Bytes go to `fd` as they arrive, before the status is judged, so the body of a 404 lands
    // there as well.
    transfer.fd = fd;
    return Perform(url, transfer);
}

}  // namespace platform
