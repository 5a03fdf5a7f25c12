// The desktop client's test programs run with a widgets application on Qt's
// offscreen platform, with desktop settings in a folder of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>

#include "qbtest/qbtest.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qbtest::TempDir home("qbdesktest");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.str() + "/run").c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  std::filesystem::create_directories(home.str() + "/run");
  std::filesystem::permissions(home.str() + "/run", std::filesystem::perms::owner_all);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Quillbeck"));
  QCoreApplication::setApplicationName(QStringLiteral("Quillbeck"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.7.10+g3f9c2ad"));
  return RUN_ALL_TESTS();
}
