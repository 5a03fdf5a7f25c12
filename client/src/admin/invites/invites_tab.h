// The Invites tab: pending access requests above the outstanding invites,
// the selected entry's page and toolbar, the actions that mint, approve,
// decline, revoke and re-issue, the "Invite created" dialog every minted
// invite ends in, and the Settings step where the invite message's
// template is written. Its handlers and controls are its own: the list,
// toolbar and page carry the record skeleton's names, the create button
// "createRecord".
#pragma once

#include <QHash>

#include "admin/record_tab.h"
#include "quillbeck/api_records.h"

class QListWidget;
class QListWidgetItem;
class QToolBar;
class QVBoxLayout;

class InvitesTab : public RecordTab {
  Q_OBJECT

 public:
  explicit InvitesTab(AdminPage& page);

  void refresh() override { refreshAdminInvites(); }
  // The Settings step that edits the invite message's template (its editor
  // named inviteTemplate); the caller owns the widget.
  QWidget* buildSettingsInvites();

 protected:
  void populate() override { populateAdminInvites(); }

 private:
  // The listed record of the row with that key (its Qt::UserRole text);
  // null when the list shows no such invite or request.
  const quillbeck::InviteRecord* listedInvite(const QString& key) const;
  const quillbeck::AccessRequestRecord* listedRequest(const QString& key) const;
  void refreshAdminInvites();
  void populateAdminInvites();
  void updateAdminInviteToolbar();
  void adminCreateInvite();
  void adminApproveRequest(const quillbeck::AccessRequestRecord& request);
  void adminDeclineRequest(const quillbeck::AccessRequestRecord& request);
  void adminRevokeInvite(const QString& id);
  void adminReissueInvite(QListWidgetItem* item);
  // Mints the invite anew on `server` under `user`, in the old one's place:
  // for the same user, or, for an invite for a new user, for a new user of
  // that name. A name taken meanwhile asks for another one.
  void reissueInvite(const QString& server, const quillbeck::InviteRecord& old,
                     const QString& user);
  // The name a refused re-issue is tried again under; empty when the admin
  // cancels.
  QString askReissueName(const QString& refusal);
  // POSTs one minting request: minted(answer) when the server minted the
  // invite, whichever server the console shows by then. A refusal shows the
  // error box under `words`, and a success reloads the list, while the
  // console still shows the server it went to.
  void adminMint(const QString& words, const quillbeck::ApiRequest& route, Answered minted);
  // The "Invite created" dialog for an invite minted on `server`.
  void showInviteCreated(const QString& server, const QJsonObject& answer, const QString& name,
                         const QString& email);

  // The invites and access requests as the last reload read them, by the
  // key of their row.
  QHash<QString, quillbeck::InviteRecord> adminInviteRecords;
  QHash<QString, quillbeck::AccessRequestRecord> adminRequestRecords;

  // The record skeleton's list, toolbar and page (the base's `record`).
  QListWidget* adminInvitesList = nullptr;
  QToolBar* adminInvitesToolbar = nullptr;
  QWidget* adminInvitePage = nullptr;
  QVBoxLayout* adminInvitePageLayout = nullptr;
  void showInvites(const quillbeck::InviteListRecord& inviteList,
                   const quillbeck::AccessRequestListRecord& requestList);
  // The users the Create invite dialog knows of: their names in the
  // server's order and their roles; read is false when they could not be
  // read.
  struct KnownUsers {
    bool read = false;
    QStringList names;
    QHash<QString, QString> roles;
  };
  void createInvite(const KnownUsers& users, QStringList groupNames);
};
