// The Subscriptions page: the list of followed channels with its toolbar, the
// inspector of the selected subscription (values, auto-sync interval,
// self-heal level, status line, download progress, launch targets) and the
// refresh of a subscription's channel details from its server.
//
// The page keeps no copy of the configuration: every fill reads config.json
// through the config store and every change is one update of it. A status tick of a
// running sync changes only the inspector's status line and progress bar
// and reads no file. Everything runs on the GUI thread.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QWidget>

#include "common/page.h"

class ElidedLabel;
class LaunchEditorPage;
class MiddleElidedLabel;
class QAction;
class QComboBox;
class QLabel;
class QListWidget;
class QNetworkAccessManager;
class QProgressBar;
class QStackedWidget;
class QStatusBar;
class QVBoxLayout;
class SyncScheduler;
namespace quillbeck {
class ApiClient;
class ConfigStore;
class Reconciler;
struct ApiAnswer;
struct Config;
}  // namespace quillbeck

// The engine text a list row was drawn with, and the row's engine badge.
inline constexpr int kSubscriptionEngineRole = Qt::UserRole + 1;
inline constexpr int kSubscriptionIconRole = Qt::UserRole + 3;

// Appends the three self-heal levels (none, quick, full) to the combo.
void fillSelfHealCombo(QComboBox* combo);

// What a channel's pointer says about the subscription's copy of it.
struct ChannelDetails {
  QString engine;            // "wendle" when the pointer names none
  QJsonArray launchTargets;  // the channel's launch targets as received
  // False when the request failed or its body is no channel (then nothing
  // may be merged).
  static bool parse(const quillbeck::ApiAnswer& answer, ChannelDetails* out);
};

// Merges the channel details into one stored subscription: engine, channel
// launch targets, and overrides pruned to the targets that still exist.
// Returns whether the subscription changed; engineChanged tells whether the
// engine differs from the stored one.
bool mergeChannelDetails(QJsonObject& subscription, const ChannelDetails& details,
                         bool* engineChanged);

struct SubscriptionsPageContext {
  SyncScheduler* scheduler = nullptr;
  quillbeck::Reconciler* reconciler = nullptr;
  QNetworkAccessManager* network = nullptr;  // the window's one access manager
  QStatusBar* statusBar = nullptr;           // receives the subscription count
  quillbeck::ConfigStore* config = nullptr;  // every read and change of config.json
  quillbeck::ApiClient* api = nullptr;       // asks the server for channel details
};

class SubscriptionsPage : public Page {
  Q_OBJECT

 public:
  explicit SubscriptionsPage(const SubscriptionsPageContext& context, QWidget* parent = nullptr);

  // Fills the list from config.json, keeping the selected subscription.
  void refreshSubscriptionList();
  // The same, only when config.json is another file than the list was last
  // filled from (a sync's status changed).
  void refreshIfConfigChanged();
  // config.json changed elsewhere: the list and the Launch Targets panel
  // are filled again.
  void refresh() override;
  // The window's status bar line of the page: how many subscriptions
  // there are ("No subscriptions" when none).
  void showSubscriptionCount();
  void showSubscriptionCount(const quillbeck::Config& config);
  // Makes the first row of that name current (no change when there is none).
  void selectSubscriptionRow(const QString& name);
  QString selectedSubscriptionName() const;
  void updateSubscriptionActions();
  void showSubscriptionDetails();
  // The same, on a configuration just loaded by the caller.
  void updateSubscriptionActions(const quillbeck::Config& config);
  void showSubscriptionDetails(const quillbeck::Config& config);
  // Only the scheduler's status line and download percentage of the
  // selected subscription: what a status tick of a sync changes. Reads no
  // file.
  void showSyncStatus();
  void syncSelected();
  void openSelectedFolder();
  // The launch-target editor for the selected subscription, and back.
  void showLaunchTargetsPage();
  void backToSubscriptionList();
  // A launch target or an override changed: the Launch Targets panel is
  // rebuilt at the next fill of the inspector.
  void launchTargetsEdited();
  void fetchChannelDetails(const QString& name);

  QListWidget* list() const { return subscriptionList; }
  LaunchEditorPage* launchEditor() const { return launchEditorPage; }
  QAction* action(const QString& text) const;
  QComboBox* intervalCombo() const { return subscriptionIntervalCombo; }
  QComboBox* selfHealCombo() const { return subscriptionSelfHealCombo; }
  // How many times the Launch Targets panel was rebuilt.
  int launchPanelBuilds() const { return launchPanelBuilds_; }
  // The Launch Targets panel's title and layout; the window fills them when
  // launchPanelRequested arrives.
  QLabel* launchPanelTitle() const { return launchTargetsTitle; }
  QVBoxLayout* launchPanelLayout() const { return launchTargetsLayout; }

 signals:
  void addSubscriptionRequested();
  // A subscription was removed through "Unsubscribe".
  void unsubscribed(QString name);
  // One answer about a subscription's channel was handled; stored tells
  // whether it changed config.json (favourites then follow the targets).
  void channelDetailsApplied(QString name, bool stored);
  // The selected subscription or its launch-target lists changed: the
  // Launch Targets panel is to be rebuilt for it.
  void launchPanelRequested(QJsonObject subscription);
  // A program opened a folder; tests watch this instead of a file manager.
  void folderOpened(QString dir);

 private:
  QWidget* buildSubscriptionDetails();
  bool launchEditorOpen() const;
  // Leaves the launch-target editor without filling the inspector.
  void closeLaunchEditor();
  void refreshLaunchPanel(const QJsonObject& subscription);
  void applyIntervalChoice();
  void applySelfHealChoice();
  void applyChannelDetails(const quillbeck::ApiAnswer& answer, const QString& name);
  bool mergeAnswer(const quillbeck::ApiAnswer& answer, const QString& name);
  bool rowsMatch(const quillbeck::Config& config) const;
  // Shows the subscription count in the status bar unless another message
  // stands there: a line kept until the next ("Local server running on …")
  // is not replaced by a refresh of the list.
  void showCount(const QString& text);
  QString shownCount_;
  // config.json's time and size when the list was last filled from it.
  QString shownConfigStamp_;

  SubscriptionsPageContext context_;

  QStackedWidget* subscriptionsHeaderStack = nullptr;
  QAction* syncNowAction = nullptr;
  QAction* forceSyncAction = nullptr;
  QAction* openSubscriptionFolderAction = nullptr;
  QAction* configureLaunchAction = nullptr;
  QAction* unsubscribeAction = nullptr;
  QLabel* subscriptionHeaderTitle = nullptr;
  QStackedWidget* subscriptionsStack = nullptr;
  QListWidget* subscriptionList = nullptr;
  QWidget* subscriptionListColumn = nullptr;
  QStackedWidget* subscriptionDetailStack = nullptr;
  QString launchTargetsSignature;
  LaunchEditorPage* launchEditorPage = nullptr;
  QString channelDetailsFor;

  QStackedWidget* inspectorStack = nullptr;
  QLabel* managedNote = nullptr;
  QLabel* launchTargetsTitle = nullptr;
  QVBoxLayout* launchTargetsLayout = nullptr;
  ElidedLabel* channelValueLabel = nullptr;
  QLabel* engineValueLabel = nullptr;
  ElidedLabel* serverValueLabel = nullptr;
  MiddleElidedLabel* directoryValueLabel = nullptr;
  QComboBox* subscriptionIntervalCombo = nullptr;
  QComboBox* subscriptionSelfHealCombo = nullptr;
  MiddleElidedLabel* syncStatusLabel = nullptr;
  QProgressBar* syncProgressBar = nullptr;
  int launchPanelBuilds_ = 0;
};
