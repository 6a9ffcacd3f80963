#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
  // Windows are tested offscreen; a display is never needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QApplication> app;
  if (!::testing::GTEST_FLAG(list_tests))
    app = std::make_unique<QApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
