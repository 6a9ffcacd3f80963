/*
 * Decides from the running kernel's release whether the FUSE pane is offered, and owns that pane.
 * The texts are installed in the constructor, before the pane can ask for its title.
 */
#include "VXRInstallerSection.h"

#include <QFile>

#include "LumericTexts.h"
#include "VXRLumeric.h"

VXRInstallerSection::VXRInstallerSection(installer::InstallerHost& host) : installer::InstallerSection(host) {
  LumericInstallTexts(host.environment().packagePath);
}

VXRInstallerSection::~VXRInstallerSection() = default;

bool VXRInstallerSection::shouldLoad() {
  QFile release(host().environment().kernelReleasePath);
  if (!release.open(QIODevice::ReadOnly))
    return false;
  const QByteArray text = release.read(256);
  return LumericShouldLoadForRelease(QString::fromUtf8(text));
}

void VXRInstallerSection::willLoadMainNib() {
  // Built only once, so a repeated call keeps the pane the wizard already points to. Until this
  // has run, firstPane returns null.
  if (!firstPane_)
    firstPane_ = std::make_unique<VXRLumeric>(this);
}

installer::InstallerPane* VXRInstallerSection::firstPane() {
  return firstPane_.get();
}

// The plug-in's one entry point.
extern "C" __attribute__((visibility("default"))) installer::InstallerSection* TarnwellInstallerSectionCreate(
    installer::InstallerHost* host) {
  return host ? new VXRInstallerSection(*host) : nullptr;
}
