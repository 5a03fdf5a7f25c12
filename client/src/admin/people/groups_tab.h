// The Groups tab: the server's groups on the left with their channel and
// member counts, the selected group's channels and members on the right,
// each with a Remove link, and a toolbar with the group's actions. Its
// handlers and controls are its own.
#pragma once

#include <QHash>
#include <functional>

#include "admin/record_tab.h"
#include "quillbeck/api_records.h"

class QListWidget;
class QToolBar;
class QVBoxLayout;

class GroupsTab : public RecordTab {
  Q_OBJECT

 public:
  explicit GroupsTab(AdminPage& page);

  void refresh() override { refreshAdminGroups(); }

 protected:
  void populate() override { populateAdminGroup(); }

 private:
  // The list field `key` ("channels" or "members") of the listed group;
  // empty when the group is not listed.
  QStringList adminGroupListField(const QString& group, const QString& key);
  // The listed record of that group; null when the list does not show it.
  const quillbeck::GroupRecord* listedGroup(const QString& group) const;
  // Reloads the list; `select`, when given, becomes the current row.
  void refreshAdminGroups(const QString& select = QString());
  void populateAdminGroup();
  void updateAdminGroupToolbar();
  void addGroupPageHeading(const QString& title);
  void addGroupPageNote(const QString& text);
  void addGroupPageItem(const QString& name, const std::function<void()>& onRemove);
  void addGroupPageLink(const QString& text, const std::function<void()>& onClick);
  void adminCreateGroup();
  void adminDeleteGroup(const QString& group);
  void adminRemoveGroupMember(const QString& group, const QString& user);
  void adminUnassignGroupChannel(const QString& group, const QString& channel);
  void adminManageGroupChannels(const QString& group);
  void adminManageGroupMembers(const QString& group);

  // The groups as the last reload read them, by name.
  QHash<QString, quillbeck::GroupRecord> adminGroupRecords;

  // The record skeleton's list, toolbar and page (the base's `record`).
  QListWidget* adminGroupsList = nullptr;
  QToolBar* adminGroupsToolbar = nullptr;
  QWidget* adminGroupPage = nullptr;
  QVBoxLayout* adminGroupPageLayout = nullptr;
  void showGroups(const quillbeck::GroupListRecord& answer);
};
