#pragma once
// The maker's download server: the settings key "DOWNLOAD_SERVER_URL" when it holds an absolute
// https address, else the address set at build time when that is https, else "" (no server).
#include <string>

namespace platform {
class SettingsStore;
}

extern const char* const kDownloadServerKey;

std::string DownloadServerBase(const platform::SettingsStore& settings);
