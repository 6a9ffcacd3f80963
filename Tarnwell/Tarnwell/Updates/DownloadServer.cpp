/*
 * Picks the address that update requests go to, falling back from the user's setting to the
 * build's, then to an empty string.
 */
#include "DownloadServer.h"

#include "HttpClient.h"
#include "SettingsStore.h"

#ifndef TW_DOWNLOAD_SERVER
#error TW_DOWNLOAD_SERVER is set by the build
#endif

const char* const kDownloadServerKey = "DOWNLOAD_SERVER_URL";

std::string DownloadServerBase(const platform::SettingsStore& settings)
{
    std::string base = settings.GetString(kDownloadServerKey).value_or("");
    if (!platform::IsHttpsUrl(base))
        base = TW_DOWNLOAD_SERVER;
    if (!platform::IsHttpsUrl(base))
        return "";  // none set: nobody is asked
    // Callers append paths that begin with a slash.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}
