#pragma once
// Texts for the update window; an absent text leaves the window's built-in one.
#include <QString>

#include <optional>

struct PellorUIConfiguration {
    std::optional<QString> skipButtonTitle;
    std::optional<QString> laterButtonTitle;
    std::optional<QString> updateButtonTitle;
    std::optional<QString> releaseNotesText;  // the label above the notes
    std::optional<QString> versionText;       // a format with one "%@" for the latest version
};
