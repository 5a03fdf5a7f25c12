// The SSO tab: the server's OpenID Connect provider with test, save and
// clear, and the claim mapping that turns provider roles and groups into
// this server's roles and group memberships. Its controls are private; each
// has an object name ("sso" + its field) by which the tests find it.
#pragma once

#include "admin/form_tab.h"
#include "quillbeck/api_records.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

class SsoTab : public FormTab {
  Q_OBJECT

 public:
  explicit SsoTab(AdminPage& page);

  void refresh() override { refreshAdminSso(); }
  void clear() override;

 private:
  // What "Test connection" and "Save" send of the provider form: issuer and
  // client id trimmed, the scopes when given, the secret as typed when given.
  QJsonObject ssoConfigFromForm() const;
  void buildAdminSso();
  // Reloads the form; `note`, when given, is added to the status once it
  // shows the server's state.
  // keepMappingEdits: the mapping edits not saved yet are taken onto the
  // mapping read (as after another console's change).
  void refreshAdminSso(const QString& note = QString(), bool keepMappingEdits = false);
  void showSsoConfig(const quillbeck::SsoConfigRecord& answer);
  void showSsoMapping(const quillbeck::SsoMappingRules& mapping);
  void adminAddSsoMapping(bool role);
  void addSsoMapping(bool role, const QStringList& targets);
  void appendSsoMappingRow(const QString& kind, const QString& claimValue, const QString& target);
  // Sends one sign-in settings change with a JSON body: done(answer) when it
  // succeeded, the error box under `words` when it failed. A body with the
  // client secret goes over plain http to another machine only with the
  // user's consent.
  void adminSendSso(const QString& words, const quillbeck::ApiRequest& route,
                    std::function<void(const QJsonObject&)> done);
  void adminTestSso();
  void showSsoTest(const QJsonObject& answer);
  void adminSaveSso();
  void adminClearSso();
  // While a save of the settings is on its way the save buttons wait: the
  // next save names the version that the read after it gives.
  void holdSaves(bool held);
  // The mapping as the form holds it now.
  quillbeck::SsoMappingRules ssoMappingFromForm() const;
  // A mapping save named a version another console has replaced since:
  // the box says what that console changed, and the form takes its changes
  // in while keeping the person's own edits, at the version read now.
  void adminSaveSsoMapping();
  void takeInSsoMappingChangedMeanwhile(const QString& refusal);
  // Whether the form holds the shown server's settings as read: every
  // control below the status acts only then.
  void showSettingsRead(bool read);
  bool formUsable() const;

  QLabel* adminSsoStatus = nullptr;
  QWidget* adminSsoFields = nullptr;
  bool settingsRead_ = false;
  // The version of the sign-in settings the form shows, and their mapping
  // as read (as the form shows it), which a save names and starts from.
  QString ssoVersion_;
  // Whether that read found a provider.
  bool ssoConfigured_ = false;
  quillbeck::SsoMappingRules ssoMappingRead_;
  QLineEdit* adminSsoIssuerEdit = nullptr;
  QLineEdit* adminSsoClientEdit = nullptr;
  QLineEdit* adminSsoSecretEdit = nullptr;
  QLineEdit* adminSsoScopesEdit = nullptr;
  QPushButton* adminSsoSaveButton = nullptr;
  QPushButton* adminSsoClearButton = nullptr;
  QPushButton* adminSsoSaveMappingButton = nullptr;
  QLineEdit* adminSsoRolesClaimEdit = nullptr;
  QLineEdit* adminSsoGroupsClaimEdit = nullptr;
  QComboBox* adminSsoDefaultRoleCombo = nullptr;
  QTableWidget* adminSsoMappingTable = nullptr;
};
