#pragma once
// The pane's texts, looked up by symbolic key in the plug-in's own tables (English and Chinese);
// a key found nowhere shows itself.
#include <QString>

// Installs the built-in tables, then the package's own strings resources when it has them
// (Resources/Lumeric.en.json, Resources/Lumeric.zh.json: key -> text), which replace them.
// The tables are the plug-in's own: installing starts from none.
void LumericInstallTexts(const QString& packagePath);
QString LumericText(const char* key);
