// The documentation capture: the client walks through its own pages and
// dialogs and saves each as a PNG file for the manual.
#pragma once

#include <QString>

class MainWindow;

// Runs a local event loop for ms milliseconds: pages keep loading and
// painting while the walk waits.
void waitMs(int ms);

struct CaptureContext {
  MainWindow* window = nullptr;
  QString folder;
};

// Waits delayMs, grabs the whole main window and saves folder/name.png; logs
// "captured <path>" or "capture FAILED <path>".
void grabWidgetPng(const CaptureContext& context, const QString& name, int delayMs);

// Saves the active modal widget, if there is one, as folder/name.png and
// closes it (as a cancel). Without a modal widget it does nothing.
void grabModalDialogPng(const CaptureContext& context, const QString& name);

// The main pages, the admin console's tabs and five dialogs, fourteen files.
void captureDocs(MainWindow* window, const QString& folder);

// Only the Fennick step of the Settings page, as fennick-tab.png.
void captureFennickTab(MainWindow* window, const QString& folder);
