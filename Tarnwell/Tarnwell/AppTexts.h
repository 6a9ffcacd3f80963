#pragma once
// The application's texts: the lookup (keyed by English wording), the English shipped for the
// symbolic keys, and the addresses of the maker's web site.
#include <QString>

#include "ReadOnlyNote.h"

// Localized text for `key` (the key itself when no table has it).
QString L(const char* key);
// "%@" placeholders of a localized format filled in order, as plain text.
QString LFormat(const char* key, std::initializer_list<QString> args);

namespace AppTexts {

// Installs the English table of the symbolic keys; once at start (again is harmless).
void install();

// The maker's web site (https), and the pages on it.
QString webSite();
QString helpPage();
QString checkDiskHelpPage();
// The key of the check sheet's completion text (it ends in the check-disk help address).
QString checkCompletionKey();

// A drive mounted read-only: why, and what the user does to write to it (the drive pane's note),
// and the same in a few words (the drive's menu item).
QString readOnlyReason(platform::ReadOnlyCause cause);
QString readOnlyMenuText(platform::ReadOnlyCause cause);

}  // namespace AppTexts
