// The Users tab: the server's users on the left with their service-account,
// "you" and disabled marks, the selected user's page on the right with what
// can be changed about it, a toolbar with the same actions, and the dialogs
// that make those changes. Its handlers and controls are its own: the list,
// toolbar and page carry the record skeleton's names, the create button
// "createRecord".
#pragma once

#include <QHash>

#include "admin/record_tab.h"
#include "quillbeck/api_records.h"

class QListWidget;
class QToolBar;
class QVBoxLayout;

class UsersTab : public RecordTab {
  Q_OBJECT

 public:
  explicit UsersTab(AdminPage& page);

  void refresh() override { refreshAdminUsers(); }

 protected:
  void populate() override { populateAdminUser(); }

 private:
  // The listed record of that user; null when the list does not show it.
  const quillbeck::UserRecord* listedUser(const QString& user) const;
  // The listed record of that user (with the version it was read at); a
  // record of only the name and `role` when the list does not show it.
  quillbeck::UserRecord userAsRead(const QString& user, const QString& role) const;
  // Reloads the list; `select`, when given, becomes the current row.
  void refreshAdminUsers(const QString& select = QString());
  void populateAdminUser();
  void updateAdminUserToolbar();
  void addUserActionRow(const QString& user, const QString& role, const QString& title,
                        const QString& description, const QString& key, const QString& note,
                        const QString& linkText);
  void addUserLegend();
  void runUserAction(const QString& user, const QString& role, const QString& key);
  void adminCreateUser();
  void adminCreateToken(const QString& user);
  void adminChangeRole(const QString& user, const QString& role);
  void adminSetPublisherChannels(const QString& user);
  void adminChangeProfile(const QString& user);
  void adminSetUserDisabled(const QString& user, bool disable);
  void adminDeleteUser(const QString& user);
  void adminManageUserGroups(const QString& user);
  void adminManageUserChannels(const QString& user);
  // The list field `key` ("groups", "channels" or "follows") of the listed
  // user; empty when the user is not listed.
  QStringList adminUserListField(const QString& user, const QString& key);

  // The users as the last reload read them, by name.
  QHash<QString, quillbeck::UserRecord> adminUserRecords;

  // The record skeleton's list, toolbar and page (the base's `record`).
  QListWidget* adminUsersList = nullptr;
  QToolBar* adminUsersToolbar = nullptr;
  QWidget* adminUserPage = nullptr;
  QVBoxLayout* adminUserPageLayout = nullptr;
  void showUsers(const quillbeck::UserListRecord& answer);
};
