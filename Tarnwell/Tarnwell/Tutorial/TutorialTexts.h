#pragma once
// The tutorial's, the tip's and the About window's texts: keyed by their source text (Chinese
// for most of the tutorial's), with English values that describe Linux and Chinese values.
#include <QString>

namespace TutorialTexts {

// Installs both tables into the widget kit's lookup (again is harmless).
void install();

}  // namespace TutorialTexts

// The localized text of `key` (the key itself when no table has it).
QString TL(const char* key);
