// The SSO tab: the server's OpenID Connect provider with test, save and
// clear, and the claim mapping that turns provider roles and groups into
// this server's roles and group memberships. Its handlers and controls are
// public: the documentation capture and the tests drive them.
#pragma once

#include "admin/admin_tab.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

class SsoTab : public AdminTab {
  Q_OBJECT

 public:
  explicit SsoTab(AdminPage& page);

  void refresh() override { refreshAdminSso(); }
  void clear() override;
  void refreshAdminSso();

  void showSsoMapping(const quillbeck::SsoMappingRules& mapping);
  void adminAddSsoMapping(bool role);
  void appendSsoMappingRow(const QString& kind, const QString& claimValue, const QString& target);
  QJsonObject ssoConfigFromForm();
  // Sends one sign-in settings change with a JSON body; the error box under
  // `words` when it fails. A body with the client secret goes over plain
  // http to another machine only with the user's consent.
  bool adminSendSso(const QString& words, const quillbeck::ApiRequest& route, QJsonObject* answer);
  void adminTestSso();
  void adminSaveSso();
  void adminClearSso();
  void adminSaveSsoMapping();

  QLabel* adminSsoStatus = nullptr;
  QLineEdit* adminSsoIssuerEdit = nullptr;
  QLineEdit* adminSsoClientEdit = nullptr;
  QLineEdit* adminSsoSecretEdit = nullptr;
  QLineEdit* adminSsoScopesEdit = nullptr;
  QPushButton* adminSsoClearButton = nullptr;
  QLineEdit* adminSsoRolesClaimEdit = nullptr;
  QLineEdit* adminSsoGroupsClaimEdit = nullptr;
  QComboBox* adminSsoDefaultRoleCombo = nullptr;
  QTableWidget* adminSsoMappingTable = nullptr;

 private:
  void buildAdminSso();
};
