#pragma once
// Reading the update server's answer: {"ver", "durl", "notes", "fuflag"}. A key of the wrong type
// counts as absent; a "durl" that is not an absolute https address too; "fuflag" is set only by
// JSON true or a non-zero number. An answer that is not a JSON object, or whose "ver" is text
// but not a version, counts as no answer at all.
#include <QString>

#include <optional>
#include <string>

struct PellorUpdateAnswer {
    QString latestVersion;
    QString downloadURL;
    QString releaseNotes;
    bool forceUpdateFlag = false;
};

std::optional<PellorUpdateAnswer> ParsePellorUpdateAnswer(const std::string& body);
