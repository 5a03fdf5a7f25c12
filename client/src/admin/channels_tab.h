// The Channels tab: the server's channels on the left, the selected
// channel's page on the right (its build, its people and its launch
// targets), a toolbar with its actions, and the dialogs to create, promote,
// publish and delete a channel and to edit its launch targets. Its
// handlers and controls are its own: the list, toolbar and page carry the
// record skeleton's names, the create button "createRecord".
#pragma once

#include <QHash>
#include <QList>

#include "admin/record_tab.h"
#include "quillbeck/api_records.h"

class QListWidget;
class QToolBar;
class QVBoxLayout;

class ChannelsTab : public RecordTab {
  Q_OBJECT

 public:
  explicit ChannelsTab(AdminPage& page);

  void refresh() override;

 protected:
  void populate() override { populateAdminChannel(); }
  void runAction(const QString& channel, const QString& key) override {
    runChannelAction(channel, key);
  }

 private:
  // The listed record of that channel; null when the list does not show it.
  const quillbeck::ChannelRecord* listedChannel(const QString& channel) const;
  // Reloads the list; `select`, when given, becomes the current row.
  void refreshAdminChannels(const QString& select = QString());
  void populateAdminChannel();
  void updateAdminChannelToolbar();
  void addChannelActionRow(const QString& channel, const QString& title, const QString& description,
                           const QString& key, const QString& linkText);
  void addLaunchTargetSummary(const QString& channel,
                              const QList<quillbeck::LaunchTargetRecord>& targets);
  void runChannelAction(const QString& channel, const QString& key);
  void adminCreateChannel();
  void adminPromoteOnChannel(const QString& channel);
  void adminSetChannelPublic(const QString& channel, bool makePublic);
  void adminDeleteChannel(const QString& channel);
  void adminEditLaunchTargets(const QString& channel);
  // Who gets the channel: its groups, its direct users and its publishers,
  // each through a checklist.
  void adminAssignChannelGroups(const QString& channel);
  void adminAssignChannelUsers(const QString& channel);
  void adminAssignChannelPublishers(const QString& channel);

  // The channels as the last reload read them, by name.
  QHash<QString, quillbeck::ChannelRecord> adminChannelRecords;
  // Counts channel page rebuilds; a rebuild that waited for its lookups
  // gives way to any rebuild that started meanwhile.
  quint64 adminChannelPageGeneration = 0;

  // The record skeleton's list, toolbar and page (the base's `record`).
  QListWidget* adminChannelsList = nullptr;
  QToolBar* adminChannelsToolbar = nullptr;
  QWidget* adminChannelPage = nullptr;
  QVBoxLayout* adminChannelPageLayout = nullptr;
  void buildAdminChannels();
  void showChannels(const quillbeck::ChannelListRecord& answer, const QString& select);
  void showChannelPage(const QString& channel, const quillbeck::ChannelRecord& row,
                       const QStringList& groups, const QStringList& direct,
                       const QStringList& publishers);
  // The promotion dialog over the channel as read (version: its "etag"):
  // the build goes only while the channel is still that version.
  void promoteOnChannel(const QString& channel, const QString& version,
                        QList<quillbeck::BuildRecord> builds);
};
