// The Admin page: the server picker and access line at the top, below it
// the tab row with the admin tabs (Channels, Builds, Users, Groups, Invites,
// Storage, SSO), a state page saying why they are not available, or the page
// shown while the access check runs. It works on one server of config.json
// at a time, through its one request function. Its handlers and widgets are
// public: the documentation capture and the tests select tabs and read the
// pages through them. Signing in and adding a server are asked of the
// window.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "common/client_context.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class QTimeEdit;
class QToolBar;
class QVBoxLayout;
class BuildsTab;
class ChannelsTab;
class SsoTab;
class StorageTab;

class AdminPage : public QWidget {
  Q_OBJECT

 public:
  explicit AdminPage(const ClientContext& context, QWidget* parent = nullptr);

  // Fills the server picker from config.json (keeping the chosen server when
  // it is still there) and checks access again.
  void refreshAdminServers();
  // Makes url the server the console works on; the picker shows it at the
  // next refresh (at once when the page is showing).
  void chooseServer(const QString& url);

  // One query item of an admin request; keys may repeat, order is kept.
  using AdminQuery = QList<QPair<QString, QString>>;

  // --- requests and shared lookups -----------------------------------------
  // Sends one request to adminServer with its stored token and waits for the
  // answer in a local event loop. ok is true only for a success status; the
  // answer's JSON object is returned (empty for any other body).
  QJsonObject adminRequest(const QString& method, const QString& path, const AdminQuery& query,
                           bool* ok, int* status = nullptr, const QByteArray& body = {});
  QJsonArray adminGetJson(const QString& path, const QString& key, bool* ok);
  // One read for a tab's status label: true with the answer; false with the
  // label showing failureText(status) in the error colour.
  bool adminReadStatus(QLabel* label, const QString& path,
                       const std::function<QString(int status)>& failureText, QJsonObject* answer);
  void adminError(const QString& words, const QJsonObject& answer, int status);
  // One change: the request, and the error box under `words` when it fails.
  // True when it succeeded and the console still shows the server it went
  // to, so that the caller may reload its tab.
  bool adminChange(const QString& words, const QString& method, const QString& path,
                   const AdminQuery& query = {});
  QStringList adminChannelNames();
  QStringList adminGroupNames();
  QStringList adminUserNames();
  QStringList adminGroupsWithChannel(const QString& channel);
  QStringList adminUserListField(const QString& user, const QString& key);
  QStringList adminGroupListField(const QString& group, const QString& key);
  // The token to send to a server: its stored one, unless the address is
  // plain http to another machine and the user declined to send it there.
  QString adminTokenFor(const QString& server);

  // --- the page frame -------------------------------------------------------
  enum class AdminAction { None, SetToken, AddServer, Ping };
  void checkAdminAccess();
  void onAdminAccessReply(QNetworkReply* reply, const QString& server, quint64 sequence);
  void refreshAdminPanel();
  void showAdminState(const QString& title, const QString& text, AdminAction action);
  void styleAdminTabs();
  void selectAdminTab(int position);

  QComboBox* adminServerCombo = nullptr;
  QString adminServer;
  QWidget* adminTopBar = nullptr;
  QLabel* adminAccessLabel = nullptr;
  QPushButton* adminSetTokenButton = nullptr;
  QPushButton* adminPingButton = nullptr;
  QStackedWidget* adminPageStack = nullptr;
  int adminCheckingPageIndex = 2;
  QVBoxLayout* adminStateLayout = nullptr;
  QStackedWidget* adminTabStack = nullptr;
  QList<QPushButton*> adminTabButtons;
  int adminCurrentTab = 0;
  bool adminAccessOk = false;
  QString adminSignedInUser;
  // Numbers the access checks; only the answer to the latest one counts.
  quint64 adminAccessSequence = 0;

  // --- channel memberships, through the people's checklists ------------------
  void adminAssignChannelGroups(const QString& channel);
  void adminAssignChannelUsers(const QString& channel);
  void adminAssignChannelPublishers(const QString& channel);
  // The Channels tab's create dialog, for callers that hold the page.
  void adminCreateChannel();

  // --- Users and Groups tabs, membership checklists ---------------------------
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
  // Appends "Role:" and one radio button per role (with "Service (CI)" when
  // asked) to the layout; the button of `role` starts checked.
  class QButtonGroup* addRolePicker(class QBoxLayout* parent, const QString& role,
                                    bool withService);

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

  // A modal list of check boxes, one per option (sorted case-insensitively),
  // the names of `ticked` ticked. True when saved: `ticked` then holds the
  // ticked names in list order. False, `ticked` untouched, when cancelled or
  // when there was nothing to offer (said in a box).
  bool pickFromChecklist(const QString& title, const QString& prompt, const QStringList& options,
                         QStringList* ticked);
  // One membership change; its refusal is shown as "Group update".
  bool adminGroupUpdate(const QString& method, const QString& path, const AdminQuery& query);

  QToolBar* adminUsersToolbar = nullptr;
  QWidget* adminUserPage = nullptr;
  QVBoxLayout* adminUserPageLayout = nullptr;
  QToolBar* adminGroupsToolbar = nullptr;
  QWidget* adminGroupPage = nullptr;
  QVBoxLayout* adminGroupPageLayout = nullptr;

  // --- Invites tab, the invite message and its template -----------------------
  void populateAdminInvites();
  void updateAdminInviteToolbar();
  void adminCreateInvite();
  void adminApproveRequest(const QJsonObject& request);
  void adminDeclineRequest(const QJsonObject& request);
  void adminRevokeInvite(const QString& id);
  void adminReissueInvite(QListWidgetItem* item);
  // POSTs one minting request; the error box under `words` when it fails.
  bool adminMintInvite(const QString& words, const QString& path, const AdminQuery& query,
                       QJsonObject* answer);
  void showInviteCreated(const QJsonObject& answer, const QString& name, const QString& email);
  QString fillInviteTemplate(const QString& name, const QString& code, const QString& command);
  QWidget* buildSettingsInvites();

  QListWidget* adminInvitesList = nullptr;
  QToolBar* adminInvitesToolbar = nullptr;
  QWidget* adminInvitePage = nullptr;
  QVBoxLayout* adminInvitePageLayout = nullptr;
  QPlainTextEdit* inviteTemplateEdit = nullptr;

  // --- the tabs ----------------------------------------------------------------
  SsoTab* ssoTab = nullptr;
  StorageTab* storageTab = nullptr;
  BuildsTab* buildsTab = nullptr;
  ChannelsTab* channelsTab = nullptr;

  // --- the tabs' builders and reloads --------------------------------------
  QWidget* buildAdminUsers();
  QWidget* buildAdminGroups();
  QWidget* buildAdminInvites();
  void refreshAdminUsers();
  void refreshAdminGroups();
  void refreshAdminInvites();
  QListWidget* adminUsersList = nullptr;
  QListWidget* adminGroupsList = nullptr;

 signals:
  // "Set token…" for that server, and "Add a server": the Servers page's
  // dialogs. Both are handled before emit returns.
  void setTokenRequested(QString server);
  void addServerRequested();

 private:
  QNetworkAccessManager& network;
  quillbeck::ConfigStore* config_;
};
