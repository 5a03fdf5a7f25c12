// The Builds tab: the server's finalized builds on the left, the selected
// build's page on the right, a toolbar with its actions, and the dialogs to
// promote a build, view its files and delete it. Its handlers and controls
// are its own; the launch-target editor reads a build's files through it.
#pragma once

#include <QHash>
#include <functional>

#include "admin/record_tab.h"
#include "quillbeck/api_records.h"

class QListWidget;
class QToolBar;
class QVBoxLayout;

class BuildsTab : public RecordTab {
  Q_OBJECT

 public:
  explicit BuildsTab(AdminPage& page);

  void refresh() override { refreshAdminBuilds(); }
  // done(the build's file paths, sorted case-insensitively), while context
  // lives; the error box when they cannot be read.
  void adminBuildFilePaths(const QString& build, QObject* context,
                           std::function<void(const QStringList&)> done);
  // done(which of the build's files are programs by their first bytes: an
  // ELF image, or a script that names its interpreter), read from the
  // server, while context lives; a file that cannot be read in time counts
  // as none.
  void adminBuildPrograms(const QString& build, const QStringList& paths, QObject* context,
                          std::function<void(const QStringList&)> done);

 protected:
  void populate() override { populateAdminBuild(); }
  void runAction(const QString& build, const QString& key) override { runBuildAction(build, key); }

 private:
  // The listed record of that build; null when the list does not show it.
  const quillbeck::BuildRecord* listedBuild(const QString& build) const;
  void refreshAdminBuilds();
  void populateAdminBuild();
  void updateAdminBuildToolbar();
  void addBuildActionRow(const QString& build, const QString& title, const QString& description,
                         const QString& key, const QString& linkText);
  void runBuildAction(const QString& build, const QString& key);
  void adminPromoteBuild(const QString& build);
  void adminViewBuildFiles(const QString& build);
  void adminSetBuildDisabled(const QString& build, bool disable);
  void adminDeleteBuild(const QString& build);

  // The builds as the last reload read them, by id.
  QHash<QString, quillbeck::BuildRecord> adminBuildRecords;

  // The record skeleton's list, toolbar and page (the base's `record`).
  QListWidget* adminBuildsList = nullptr;
  QToolBar* adminBuildsToolbar = nullptr;
  QWidget* adminBuildPage = nullptr;
  QVBoxLayout* adminBuildPageLayout = nullptr;
  void buildAdminBuilds();
  void showBuilds(const quillbeck::BuildListRecord& answer);
  // The promotion dialog over the channels as listed (name: its version):
  // the build goes only while the chosen channel is still that version.
  void promoteBuild(const QString& build, const QHash<QString, QString>& versions);
  void showBuildFiles(const QString& build, const quillbeck::BuildRecord& manifest);
};
