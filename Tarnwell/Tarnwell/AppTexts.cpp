/*
 * Looks up the application's wording by key and builds the help addresses that some texts contain.
 * Wording passes through L; LFormat also fills placeholders, and the read-only functions first
 * pick a key by cause. The addresses grow from one base, webSite to helpPage to checkDiskHelpPage,
 * so a change of the base reaches them all.
 */
#include "AppTexts.h"

#include <QHash>

#include "XTexts.h"

#ifndef TW_WEB_SITE
// The build may define its own value; it must be a string literal, as QStringLiteral takes nothing
// else, and have no slash at the end, since helpPage adds one.
#define TW_WEB_SITE "https://www.vexorin.com"
#endif

QString L(const char* key) {
  return XTexts::localized(QString::fromUtf8(key));
}

// Arguments go in as they are and are not scanned again, so a "%@" inside one stays. With format
// "%@ on %@" and only {"A"}, the result is "A on ": a placeholder without an argument vanishes,
// and spare arguments are ignored.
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

// The address is part of the lookup key, so a table entry matches only if it holds the same
// address and the final line break.
QString checkCompletionKey() {
  return QStringLiteral(
             "The drive check is complete. If the drive still cannot be mounted, please insert the drive into a "
             "Windows computer and use chkdsk utility to repair it. For details, please visit: ") +
         checkDiskHelpPage() + QStringLiteral("\n");
}

QString readOnlyReason(platform::ReadOnlyCause cause) {
  switch (cause) {
    case platform::ReadOnlyCause::WindowsNotShutDown:
      return L("Windows was not shut down fully on this drive (fast startup or hibernation). To write to it, start "
               "Windows, shut it down fully (hold Shift while you click Shut down), then connect the drive again.");
    case platform::ReadOnlyCause::NeedsCheck:
      return L("Windows marked this drive as needing a check. To write to it, connect it to Windows, let Windows "
               "check it, then connect it here again.");
    case platform::ReadOnlyCause::WriteProtected:
      return L("The drive is write-protected. To write to it, slide its lock switch to unlock (or remove its write "
               "protection), then connect it again.");
    case platform::ReadOnlyCause::Unknown:
      // Leaves the switch for the general text below, which names no cause.
      break;
  }
  return L("The drive can be read but not changed.");
}

QString readOnlyMenuText(platform::ReadOnlyCause cause) {
  switch (cause) {
    case platform::ReadOnlyCause::WindowsNotShutDown:
      return L("Read-only: shut Windows down fully");
    case platform::ReadOnlyCause::NeedsCheck:
      return L("Read-only: let Windows check it");
    case platform::ReadOnlyCause::WriteProtected:
      return L("Read-only: write-protected");
    case platform::ReadOnlyCause::Unknown:
      break;
  }
  return L("Read-only");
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
