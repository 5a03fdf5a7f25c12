// The one top-level window of quillbeck-client: a brand bar and navigation
// column on the left, the seven pages in a stack on the right. Closing it
// only hides it; the client keeps running in the tray.
//
// What works in the background (the launcher, the release check, the local
// environments) exists from construction; the frame with its pages can wait
// until the window is first shown or a page is asked for, so that a client
// that starts into the tray builds no widgets it does not show.
//
// The window keeps its pages as a list of rows, each a navigation title and
// how its page is built; some pages are built when first shown or asked for.
// It treats every page alike (see Page) and wires the pages to each other
// by signals, in one place; callers reach a page through page<T>().
#pragma once

#include <QList>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QString>
#include <functional>
#include <memory>

#include "common/client_context.h"
#include "common/page.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "ui/theme.h"

class ClientUpdates;
class Launcher;
class LocalEnvironments;
class QListWidget;
class QStackedWidget;
class SyncScheduler;
namespace quillbeck {
class Reconciler;
}

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // When the frame and its first pages are built: by the constructor, or
  // when the window is first shown or something of the frame is asked for.
  enum class Frame { Now, WhenFirstNeeded };

  // The theme's images are the ones the start-up painted when given, else
  // the window's own; the same for the config store.
  MainWindow(SyncScheduler* scheduler, quillbeck::Reconciler* reconciler,
             ThemeImages* themeImages = nullptr, quillbeck::ConfigStore* config = nullptr,
             Frame frame = Frame::Now);
  ~MainWindow() override;

  static constexpr int kPageCount = 7;

  // Shows, raises and activates the window.
  void bringToFront();
  // config.json was changed by another program: every page built so far
  // shows it again, as after a change made on one of them.
  void refreshPages();
  // One "quillbeck://" link from the command line or a second start.
  void handleAppLink(const QString& link);

  // Showing the window builds its frame first.
  void setVisible(bool visible) override;
  // The row that is current once the frame is built, instead of the saved
  // section; made current at once when the frame stands.
  void openOnRow(int row);
  // Whether the frame and its first pages are built.
  bool frameBuilt() const { return navList != nullptr; }

  QListWidget* navigation() const {
    ensureFrame();
    return navList;
  }
  QStackedWidget* pages() const {
    ensureFrame();
    return pageStack;
  }
  // The page of that kind, built now when it was waiting to be; null when
  // the window has none.
  template <typename T>
  T* page() const {
    const int row = rowOf(T::staticMetaObject);
    return row < 0 ? nullptr : static_cast<T*>(pageAt(row));
  }
  // The same, brought up as the current page.
  template <typename T>
  T* showPage() {
    const int row = rowOf(T::staticMetaObject);
    if (row < 0) return nullptr;
    showRow(row);
    return static_cast<T*>(pageAt(row));
  }

  Launcher* launcher() const { return launcher_; }
  ClientUpdates* clientUpdates() const { return clientUpdates_; }
  LocalEnvironments* local() const { return localEnvironments; }
  QNetworkAccessManager* networkAccess() { return &network; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // One navigation row: its title, the kind of page it shows, and how that
  // page is built (now, or when first needed).
  struct Row {
    QString title;
    const QMetaObject* kind = nullptr;
    std::function<Page*()> make;
    bool onDemand = false;
    Page* page = nullptr;
  };
  template <typename T>
  void addRow(const QString& title, std::function<T*()> make, bool onDemand = false) {
    rows.append({title, &T::staticMetaObject, [make] { return make(); }, onDemand, nullptr});
  }
  int rowOf(const QMetaObject& kind) const;
  // The row's page; a page built on demand is built and put in its row's
  // place in the stack.
  Page* pageAt(int row) const;
  void showRow(int row);
  void onNavigation(int row);
  // A page changed config.json: every other page built so far follows.
  void onPageChanged(Page* sender);
  void buildRows();
  // Builds the frame, the first pages and the saved section once.
  void ensureFrame() const;
  void buildFrame();
  void onSyncFinished(const QString& subName, bool downloaded);
  void testLaunchSelected();
  // Whether the History page is the one shown.
  bool historyShown() const;
  void onQuit();
  // What the pages are built from.
  ClientContext context() const;

  SyncScheduler* scheduler;
  quillbeck::Reconciler* reconciler;
  LocalEnvironments* localEnvironments = nullptr;
  QListWidget* navList = nullptr;
  QStackedWidget* pageStack = nullptr;
  // The navigation rows in order; pageAt fills in pages built on demand.
  mutable QList<Row> rows;
  QNetworkAccessManager network;
  // The program's store, or ownConfigStore when none was given.
  std::unique_ptr<quillbeck::ConfigStore> ownConfigStore;
  quillbeck::ConfigStore* configStore = nullptr;
  quillbeck::ApiClient api{network};
  // The start-up's images, or ownThemeImages when none were given.
  std::unique_ptr<ThemeImages> ownThemeImages;
  ThemeImages* themeImages = nullptr;
  Launcher* launcher_ = nullptr;
  ClientUpdates* clientUpdates_ = nullptr;
  // The application is quitting: Qt closes the window then, and that close
  // keeps the geometry a person's own close saved.
  bool quitting_ = false;
  // The row openOnRow asked for before the frame stood; -1 for none.
  int openRow_ = -1;
};
