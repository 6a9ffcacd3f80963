#include "AppTexts.h"

#include <QHash>

#include "XTexts.h"

#ifndef TW_WEB_SITE
#define TW_WEB_SITE "https://www.vexorin.com"
#endif

QString L(const char* key) {
  return XTexts::localized(QString::fromUtf8(key));
}

QString LFormat(const char* key, std::initializer_list<QString> args) {
  const QString format = L(key);
  QString out;
  auto next = args.begin();
  for (qsizetype i = 0; i < format.size(); ++i) {
    if (format[i] == QLatin1Char('%') && i + 1 < format.size() && format[i + 1] == QLatin1Char('@')) {
      if (next != args.end())
        out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

namespace AppTexts {

QString webSite() {
  return QStringLiteral(TW_WEB_SITE);
}

QString helpPage() {
  return webSite() + QStringLiteral("/quorrel/online-help.html");
}

QString checkDiskHelpPage() {
  return helpPage() + QStringLiteral("#check-disk");
}

QString checkCompletionKey() {
  return QStringLiteral(
             "The drive check is complete. If the drive still cannot be mounted, please insert the drive into a "
             "Windows computer and use chkdsk utility to repair it. For details, please visit: ") +
         checkDiskHelpPage() + QStringLiteral("\n");
}

void install() {
  QHash<QString, QString> en;
  en.insert(QStringLiteral("disk manager window title"), QStringLiteral("Tarnwell Drives"));
  en.insert(QStringLiteral("disk manager window link"),
            QStringLiteral("Need help with a drive? See ") + helpPage());
  en.insert(QStringLiteral("erase 2 ntfs disk"), QStringLiteral("erase to NTFS"));
  en.insert(QStringLiteral("Need full disk access tip"),
            QStringLiteral("Tarnwell needs to read and write the drive's device directly."));
  XTexts::install(QStringLiteral("en"), en);
}

}  // namespace AppTexts
