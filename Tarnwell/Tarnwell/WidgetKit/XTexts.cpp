/*
 * Keeps per-language text tables and a chain of languages to search, both in one process-wide
 * store behind a read-write lock. Lookups walk the chain under the read lock and return the first
 * hit. The chain is built from the system's languages on the first lookup unless setLanguages came
 * earlier.
 */
#include "XTexts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QReadWriteLock>

namespace {

struct Store {
  QReadWriteLock lock;
  QHash<QString, QHash<QString, QString>> tables;  // language -> key -> text
  QStringList chain;                               // languages tried, in order
};

Store& store() {
  static Store s;
  return s;
}

QString normalized(QString language) {
  return language.replace(QLatin1Char('-'), QLatin1Char('_'));
}

// "zh-Hans-CN", "de_DE" becomes zh_Hans_CN, zh, de_DE, de, en. "en" is removed wherever it stood
// and put last, so the chain is never empty.
QStringList chainFor(const QStringList& preferred) {
  QStringList chain;
  for (const QString& raw : preferred) {
    const QString lang = normalized(raw);
    if (lang.isEmpty())
      continue;
    if (!chain.contains(lang))
      chain << lang;
    const QString base = lang.section(QLatin1Char('_'), 0, 0);
    if (!chain.contains(base))
      chain << base;
  }
  chain.removeAll(QStringLiteral("en"));
  chain << QStringLiteral("en");
  return chain;
}

void ensureChain(Store& s) {
  if (s.chain.isEmpty())
    s.chain = chainFor(QLocale::system().uiLanguages());
}

}  // namespace

namespace XTexts {

QString localized(const QString& key) {
  Store& s = store();
  {
    QReadLocker read(&s.lock);
    if (!s.chain.isEmpty()) {
      for (const QString& lang : s.chain) {
        const auto table = s.tables.constFind(lang);
        if (table == s.tables.cend())
          continue;
        const auto text = table->constFind(key);
        if (text != table->cend())
          return *text;
      }
      return key;
    }
  }
  {
    // The read lock cannot be upgraded and is released first; ensureChain checks again because
    // another thread may have filled the chain meanwhile.
    QWriteLocker write(&s.lock);
    ensureChain(s);
  }
  return localized(key);
}

void install(const QString& language, const QHash<QString, QString>& table) {
  Store& s = store();
  QWriteLocker write(&s.lock);
  // The name is normalised as in the chain, or lookups would miss the table.
  QHash<QString, QString>& target = s.tables[normalized(language)];
  for (auto it = table.cbegin(); it != table.cend(); ++it)
    target.insert(it.key(), it.value());
}

bool installJson(const QString& language, const QByteArray& json) {
  const QJsonDocument doc = QJsonDocument::fromJson(json);
  if (!doc.isObject())
    return false;
  QHash<QString, QString> table;
  const QJsonObject object = doc.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isString())
      table.insert(it.key(), it.value().toString());
  }
  // install takes the write lock itself, so none may be held here.
  install(language, table);
  return true;
}

void setLanguages(const QStringList& preferred) {
  Store& s = store();
  QWriteLocker write(&s.lock);
  s.chain = chainFor(preferred);
}

void reset() {
  Store& s = store();
  QWriteLocker write(&s.lock);
  s.tables.clear();
  // An empty chain makes the next lookup ask the system again.
  s.chain.clear();
}

}  // namespace XTexts
