// What the window's pages are built from: the scheduler that owns the
// subscriptions' syncs, the reconciler, the one network access manager and
// the theme's images. config.json is read and written through the client
// core's functions. The window owns all of these; a page only borrows them.
#pragma once

class QNetworkAccessManager;
class SyncScheduler;
class ThemeImages;
namespace quillbeck {
class Reconciler;
}

struct ClientContext {
  SyncScheduler* scheduler = nullptr;
  quillbeck::Reconciler* reconciler = nullptr;
  QNetworkAccessManager* network = nullptr;
  ThemeImages* themeImages = nullptr;
};
