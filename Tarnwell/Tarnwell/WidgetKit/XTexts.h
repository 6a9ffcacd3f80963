#pragma once
// The one text lookup of every window. A text is looked up by its English wording (or, for a few
// texts, a symbolic key such as "disk manager window title") in the tables installed for the
// user's languages, then in the English table; a text found nowhere shows the key itself.
// Tables are installed once at start by each part of the application; lookups may come from
// any thread.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace XTexts {

// The text for `key` in the first preferred language that has it, else English, else `key`.
QString localized(const QString& key);

// Adds `table` (key -> text) to the table of `language` ("en", "zh", "zh_CN", ...); an entry
// already there for the same key is replaced.
void install(const QString& language, const QHash<QString, QString>& table);

// The same from a JSON object of key -> text. False, with nothing installed, when `json` is not
// such an object (a value that is not a string is skipped).
bool installJson(const QString& language, const QByteArray& json);

// The languages to look in, in order ("de_DE", "zh-Hans-CN"...; "-" and "_" are the same). Each
// is tried as given and then as its first part ("zh"); English comes last in any case. By
// default the system's user-interface languages.
void setLanguages(const QStringList& preferred);

// Drops every installed table and goes back to the system's languages.
void reset();

}  // namespace XTexts
