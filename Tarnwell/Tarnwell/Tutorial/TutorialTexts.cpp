/*
 * Holds the tutorial's texts in English and Chinese and hands them to the shared text table.
 * install() builds one map per language from the rows, adds the home page address to both, and
 * registers them; TL() then looks a text up by its key. Call install() before TL(), which does not
 * do so itself.
 */
#include "TutorialTexts.h"

#include <QHash>

#include "XTexts.h"

#ifndef TW_WEB_SITE
// A value set by the build takes the place of this one. Give it without a closing slash, as
// install() appends "/tarnwell/".
#define TW_WEB_SITE "https://www.vexorin.com"
#endif

namespace {

// key, English, Chinese
struct Row {
  const char* key;
  const char* en;
  const char* zh;
};

// The first column is an identifier that must match the string given to TL() exactly, even where
// the shown text says something else: the key "允许系统扩展" shows "Make FUSE available" in English. The
// two link anchors occur word for word in the steps text of the same language, so change them
// together.
const Row kRows[] = {
    {"Tarnwell", "Tarnwell", "Tarnwell"},
    {"Mac read and write NTFS drive solution", "Read and write Windows drives on Linux",
     "在 Linux 上读写 Windows 磁盘"},
    {"Copyright © 2026 Vexorin. All rights reserved.", "Copyright © 2026 Vexorin. All rights reserved.",
     "版权所有 © 2026 Vexorin。保留所有权利。"},
    {"Requires Tarnwell plugin support", "Requires Tarnwell plugin support", "需要 Tarnwell 插件支持"},
    {"正在安装 Tarnwell插件", "Installing the Tarnwell plugin", "正在安装 Tarnwell插件"},
    {"Install plugin", "Install plugin", "安装插件"},
    {"允许系统扩展", "Make FUSE available", "启用 FUSE"},
    {"在挂载NTFS磁盘时，需要使用系统内核扩展，请完以下步骤:",
     "Mounting NTFS drives needs FUSE in the kernel. Please complete these steps:",
     "挂载 NTFS 磁盘需要内核中的 FUSE，请完成以下步骤："},
    {"1. 打开 系统偏好设置->安全性与隐私\n2. 在常规选项卡中点击 允许 “来自Orlen Tasker的系统软件加载被阻止”，如果没看到此项，请重新加载它",
     "1. Open the FUSE help page and follow its steps.\n2. Click Next when FUSE is ready. If it is still not found, "
     "load it again.",
     "1. 打开 FUSE 帮助页面，按照其中的步骤操作。\n2. FUSE 就绪后，点击“下一步”。如果仍然找不到 FUSE，请重新加载它。"},
    // The two link anchors inside the steps text, looked up like the rest.
    {"系统偏好设置->安全性与隐私", "FUSE help page", "FUSE 帮助页面"},
    {"重新加载它", "load it again", "重新加载它"},
    {"下一步", "Next", "下一步"},
    {"开始使用", "Start", "开始使用"},
    {"个性化您的设置", "Personalize your settings", "个性化您的设置"},
    {"开机自启动", "Start at login", "开机自启动"},
    {"自动以读写方式装载 NTFS 磁盘", "Auto-mount NTFS drives read-write", "自动以读写方式装载 NTFS 磁盘"},
    // "complete" and "Ok" are the shell's too: their English is their key.
    {"complete", "complete", "完成"},
    {"Tarnwell将会常驻于您的状态栏中，点击图标即可使用", "Tarnwell stays in your panel's tray. Click its icon to use it.",
     "Tarnwell将会常驻于您的状态栏中，点击图标即可使用"},
    {"请允许系统扩展后继续", "Make FUSE available before going on", "请先启用 FUSE 再继续"},
    {"请先按照上述步骤完成允许系统扩展，点击下一步再试。",
     "Please follow the steps above to make FUSE available, then click Next again.",
     "请先按照上述步骤启用 FUSE，然后再次点击“下一步”。"},
    {"Ok", "Ok", "好"},
    {"I'm here, click to start!", "I'm here, click to start!", "我在这里，点击开始使用！"},
    {"Version: %@ (%@)", "Version: %@ (%@)", "版本：%@ (%@)"},
    {"About Tarnwell", "About Tarnwell", "关于 Tarnwell"},
};

}  // namespace

namespace TutorialTexts {

void install() {
  QHash<QString, QString> en, zh;
  for (const Row& row : kRows) {
    // The keys hold non-ASCII characters; TL() decodes its key as UTF-8 too, so both sides compare
    // equal.
    en.insert(QString::fromUtf8(row.key), QString::fromUtf8(row.en));
    zh.insert(QString::fromUtf8(row.key), QString::fromUtf8(row.zh));
  }
  const QString home = QStringLiteral(TW_WEB_SITE) + QStringLiteral("/tarnwell/");
  // The address is stored like a text, the same under both languages, so it can be looked up by
  // key whichever is in use.
  en.insert(QStringLiteral("IDS_URL_HOME_PAGE"), home);
  zh.insert(QStringLiteral("IDS_URL_HOME_PAGE"), home);
  XTexts::install(QStringLiteral("en"), en);
  XTexts::install(QStringLiteral("zh"), zh);
}

}  // namespace TutorialTexts

QString TL(const char* key) {
  return XTexts::localized(QString::fromUtf8(key));
}
