// The documentation capture: the client walks through its own pages and
// dialogs and saves each as a PNG file for the manual.
#pragma once

#include <QString>
#include <QStringList>

class MainWindow;

// Runs a local event loop for ms milliseconds: pages keep loading and
// painting while the walk waits.
void waitMs(int ms);

struct CaptureContext {
  MainWindow* window = nullptr;
  QString folder;
  // The pictures that could not be saved, by path.
  QStringList* failed = nullptr;
};

// Waits delayMs, grabs the whole main window and saves folder/name.png; logs
// "captured <path>", or "capture FAILED <path>" and notes the path as
// failed.
void grabWidgetPng(const CaptureContext& context, const QString& name, int delayMs);

// Saves the active modal widget, if there is one, as folder/name.png and
// closes it (as a cancel). Without a modal widget it does nothing. Whether
// the picture was saved.
bool grabModalDialogPng(const CaptureContext& context, const QString& name);

// The main pages, the admin console's tabs and five dialogs, fourteen files.
// The paths of the pictures that could not be made; empty when every one
// was saved.
QStringList captureDocs(MainWindow* window, const QString& folder);

// Only the Fennick step of the Settings page, as fennick-tab.png. The same
// list of failed pictures.
QStringList captureFennickTab(MainWindow* window, const QString& folder);
