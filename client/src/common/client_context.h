// What the window's pages are built from: the scheduler that owns the
// subscriptions' syncs, the reconciler, the one network access manager, the
// theme's images, the config store every read-change-write of config.json
// goes through and the API client every server request goes through. The
// window owns all of these; a page only borrows them.
#pragma once

class QNetworkAccessManager;
class SyncScheduler;
class ThemeImages;
namespace quillbeck {
class ApiClient;
class ConfigStore;
class Reconciler;
}  // namespace quillbeck

struct ClientContext {
  SyncScheduler* scheduler = nullptr;
  quillbeck::Reconciler* reconciler = nullptr;
  QNetworkAccessManager* network = nullptr;
  ThemeImages* themeImages = nullptr;
  quillbeck::ConfigStore* config = nullptr;
  quillbeck::ApiClient* api = nullptr;
};
