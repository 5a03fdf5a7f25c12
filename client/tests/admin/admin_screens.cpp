/*
 * Captures a window with external commands and judges the picture by its number of colours.
 */
#include "admin_screens.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <cstdio>
#include <filesystem>

#include "desktop_testing.h"

namespace qbadmin {

std::string shotPath(const std::string& name) {
  const std::string folder = qbtest::binaryDir() + "/screens";
  std::filesystem::create_directories(folder);
  return folder + "/" + name;
}

void shoot(QWidget* window, const std::string& name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window->raise();
  window->activateWindow();
  // The condition stays false, so this waits the full 600 ms with events running.
  qbdesktop::waitFor([] { return false; }, 600);  // let the window paint
  const std::string path = shotPath(name);
  // Without this, an older picture could stand in for a capture that wrote nothing.
  std::filesystem::remove(path);
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(window->winId()));
  const qbtest::RunResult r = qbtest::run({"import", "-window", id, path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const qbtest::RunResult colours = qbtest::run({"identify", "-format", "%k", path});
  ASSERT_EQ(colours.exitCode, 0) << colours.err;
  // %k prints the number of unique colours: 20 fails, 21 passes.
  EXPECT_GT(std::stoi(colours.out), 20) << name;
}

}  // namespace qbadmin
