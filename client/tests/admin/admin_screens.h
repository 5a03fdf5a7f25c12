// Screenshots of the desktop client under Xvfb, taken with ImageMagick's
// import and saved under <build>/screens.
#pragma once

#include <string>

class QWidget;

namespace qbadmin {

// Where a screenshot of that name lands.
std::string shotPath(const std::string& name);

// Saves the window as the X server shows it and checks that something
// other than one flat colour was drawn.
void shoot(QWidget* window, const std::string& name);

}  // namespace qbadmin
