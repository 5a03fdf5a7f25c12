#include "admin_shots.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <filesystem>

#include "desktop_testing.h"

namespace qbadmin {
std::string shotPath(const std::string& name) {
  const std::string folder = qbtest::binaryDir() + "/screens";
  std::filesystem::create_directories(folder);
  return folder + "/" + name;
}

void shoot(QWidget* window, const std::string& name) {
  // Widgets deleted a moment ago go first, so that they do not show.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  qbdesktop::saveScreenshot(window, name);
}

}  // namespace qbadmin
