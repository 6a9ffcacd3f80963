/*
 * Fills the text tables for English and Chinese and looks single texts up in them. Installing
 * clears the tables, puts in the built-in texts and then lets the package's JSON files override
 * them, so it has to run before the first lookup. The keys are only identifiers: some read like
 * button captions but stand for quite different words.
 */
#include "LumericTexts.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include "XTexts.h"

void LumericInstallTexts(const QString& packagePath) {
  // The pane finds its link words by searching the finished text. "FUSE help page", "kernel
  // documentation" and "load it again" must therefore keep appearing in the blocked text or the
  // steps; a phrase changed in one place only loses its link. The steps take the place of "%@".
  const QHash<QString, QString> en{
      {QStringLiteral("LumericTitle"), QStringLiteral("FUSE")},
      {QStringLiteral("SystemExtensionBlocked"),
       QStringLiteral("Tarnwell mounts drives through FUSE, which this system does not offer yet.\n%@\n"
                      "The kernel documentation tells more about FUSE.")},
      {QStringLiteral("SystemExtensionSteps"),
       QStringLiteral("Open the FUSE help page and follow its steps. If FUSE is still missing, load it again.")},
      {QStringLiteral("SystemExtensionAllowed"),
       QStringLiteral("FUSE is available. Click Continue to finish the installation.")},
      {QStringLiteral("SystemExtensionBlockTitle"), QStringLiteral("FUSE is not available yet")},
      {QStringLiteral("SystemExtensionBlockText"),
       QStringLiteral("Follow the steps on the FUSE help page, then click Continue again.")},
      {QStringLiteral("Open Security & Privacy"), QStringLiteral("Open the FUSE Help Page")},
      {QStringLiteral("Cancel"), QStringLiteral("Cancel")},
      {QStringLiteral("Security & Privacy"), QStringLiteral("FUSE help page")},
      {QStringLiteral("Apple official document"), QStringLiteral("kernel documentation")},
      {QStringLiteral("AppleGuidelineURL"),
       QStringLiteral("https://www.kernel.org/doc/html/latest/filesystems/fuse.html")},
      {QStringLiteral("reload it"), QStringLiteral("load it again")},
  };
  // Holds the same keys as the English table, and the same rule applies: each link phrase has to
  // occur word for word in the Chinese sentences.
  const QHash<QString, QString> zh{
      {QStringLiteral("LumericTitle"), QStringLiteral("FUSE")},
      {QStringLiteral("SystemExtensionBlocked"),
       QStringLiteral("Tarnwell 通过 FUSE 装载磁盘，但本系统尚未提供 FUSE。\n%@\n关于 FUSE 的更多信息请参阅内核文档。")},
      {QStringLiteral("SystemExtensionSteps"),
       QStringLiteral("请打开 FUSE 帮助页面并按其中的步骤操作。如果仍然找不到 FUSE，请重新加载它。")},
      {QStringLiteral("SystemExtensionAllowed"), QStringLiteral("FUSE 已可用。点击“继续”完成安装。")},
      {QStringLiteral("SystemExtensionBlockTitle"), QStringLiteral("FUSE 尚不可用")},
      {QStringLiteral("SystemExtensionBlockText"),
       QStringLiteral("请按照 FUSE 帮助页面上的步骤操作，然后再次点击“继续”。")},
      {QStringLiteral("Open Security & Privacy"), QStringLiteral("打开 FUSE 帮助页面")},
      {QStringLiteral("Cancel"), QStringLiteral("取消")},
      {QStringLiteral("Security & Privacy"), QStringLiteral("FUSE 帮助页面")},
      {QStringLiteral("Apple official document"), QStringLiteral("内核文档")},
      {QStringLiteral("AppleGuidelineURL"),
       QStringLiteral("https://www.kernel.org/doc/html/latest/filesystems/fuse.html")},
      {QStringLiteral("reload it"), QStringLiteral("重新加载它")},
  };
  XTexts::reset();
  XTexts::install(QStringLiteral("en"), en);
  XTexts::install(QStringLiteral("zh"), zh);
  const QDir resources(QDir(packagePath).filePath(QStringLiteral("Resources")));
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")}) {
    QFile table(resources.filePath(QStringLiteral("Lumeric.%1.json").arg(language)));
    // A missing or unreadable file is no error and leaves the built-in texts in force. At most 1
    // MiB (1 << 20 = 1,048,576 bytes) is read, so a longer file would be cut off there.
    if (table.open(QIODevice::ReadOnly))
      XTexts::installJson(language, table.read(1 << 20));
  }
}

QString LumericText(const char* key) {
  return XTexts::localized(QString::fromUtf8(key));
}
