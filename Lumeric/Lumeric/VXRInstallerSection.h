#pragma once
// The installer section of the FUSE pane: loads on kernels from 2.6 on (the release read from
// the environment's kernel-release file; unreadable or malformed: no pane), and has one pane.
#include <memory>

#include "InstallerPlugin.h"

class VXRLumeric;

class VXRInstallerSection : public installer::InstallerSection {
 public:
  explicit VXRInstallerSection(installer::InstallerHost& host);
  ~VXRInstallerSection() override;

  bool shouldLoad() override;
  void willLoadMainNib() override;
  installer::InstallerPane* firstPane() override;

 private:
  std::unique_ptr<VXRLumeric> firstPane_;
};
