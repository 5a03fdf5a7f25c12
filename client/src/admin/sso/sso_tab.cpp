// The SSO tab: the server's OpenID Connect provider (issuer, client id,
// client secret, scopes) with test, save and clear, and the claim mapping
// that turns provider roles and groups into this server's roles and group
// memberships. The server keeps the secret and never returns it; the form's
// secret field is emptied on every reload.
#include "admin/sso/sso_tab.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <optional>

#include "admin/admin_helpers.h"
#include "admin/changed_meanwhile.h"
#include "common/server_helpers.h"
#include "ui/small_widgets.h"

namespace {

const QStringList kRoles = {QStringLiteral("member"), QStringLiteral("publisher"),
                            QStringLiteral("admin")};

QLabel* mutedNote(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  return label;
}

// The mapping as the form shows it: a claim name or default role the server
// leaves out reads as the form's default.
quillbeck::SsoMappingRules shownMapping(quillbeck::SsoMappingRules mapping) {
  if (mapping.rolesClaim.isEmpty()) mapping.rolesClaim = QStringLiteral("roles");
  if (mapping.groupsClaim.isEmpty()) mapping.groupsClaim = QStringLiteral("groups");
  if (mapping.defaultRole.isEmpty()) mapping.defaultRole = kRoles.first();
  return mapping;
}

// The value the person's form keeps of one setting, given how it was read
// (`base`) and how another console stored it since (`theirs`): the person's
// own edit wins, a setting they left as read follows the other console.
template <typename Value>
Value merged(const Value& mine, const Value& base, const Value& theirs) {
  return mine == base ? theirs : mine;
}

void mergeMap(const QMap<QString, QString>& mine, const QMap<QString, QString>& base,
              const QMap<QString, QString>& theirs, QMap<QString, QString>& out) {
  out.clear();
  QStringList keys = mine.keys() + base.keys() + theirs.keys();
  keys.removeDuplicates();
  const auto value = [](const QMap<QString, QString>& map, const QString& key) {
    return map.contains(key) ? std::optional<QString>(map.value(key)) : std::nullopt;
  };
  for (const QString& key : keys) {
    if (const auto kept = merged(value(mine, key), value(base, key), value(theirs, key)))
      out.insert(key, *kept);
  }
}

// The person's edits of the mapping from `base` to `mine`, taken onto the
// mapping as stored now (`theirs`).
quillbeck::SsoMappingRules mergedMapping(const quillbeck::SsoMappingRules& mine,
                                         const quillbeck::SsoMappingRules& base,
                                         const quillbeck::SsoMappingRules& theirs) {
  quillbeck::SsoMappingRules kept;
  kept.rolesClaim = merged(mine.rolesClaim, base.rolesClaim, theirs.rolesClaim);
  kept.groupsClaim = merged(mine.groupsClaim, base.groupsClaim, theirs.groupsClaim);
  kept.defaultRole = merged(mine.defaultRole, base.defaultRole, theirs.defaultRole);
  mergeMap(mine.roles, base.roles, theirs.roles, kept.roles);
  mergeMap(mine.groups, base.groups, theirs.groups, kept.groups);
  return kept;
}

}  // namespace

SsoTab::SsoTab(AdminPage& page_) : FormTab(page_) { buildAdminSso(); }

void SsoTab::buildAdminSso() {
  // The title, the status and Refresh stay above the scrolling form: the
  // status says why the form is off, and Refresh is the way back.
  auto* top = new QWidget;
  auto* headerLayout = new QVBoxLayout(top);
  headerLayout->setContentsMargins(24, 16, 24, 4);
  headerLayout->setSpacing(10);
  auto* title = new QLabel(QStringLiteral("Single sign-on (OpenID Connect)"));
  title->setObjectName(QStringLiteral("pageTitle"));
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;"));
  headerLayout->addWidget(title);
  auto* statusRow = new QHBoxLayout;
  adminSsoStatus = new QLabel(QStringLiteral("Loading…"));
  adminSsoStatus->setObjectName(QStringLiteral("ssoStatus"));
  adminSsoStatus->setTextFormat(Qt::RichText);
  adminSsoStatus->setWordWrap(true);
  adminSsoStatus->setStyleSheet(
      QStringLiteral("padding:8px 10px;border:1px solid palette(mid);border-radius:8px;"));
  statusRow->addWidget(adminSsoStatus, 1);
  auto* refresh = new QPushButton(QStringLiteral("Refresh"));
  refresh->setObjectName(QStringLiteral("ssoRefresh"));
  connect(refresh, &QPushButton::clicked, this, [this] { refreshAdminSso(); });
  statusRow->addWidget(refresh, 0, Qt::AlignTop);
  headerLayout->addLayout(statusRow);
  addFixedHeader(top);

  // Everything below is the server's settings: usable only once they were
  // read, so that nothing typed into a blank form replaces them.
  adminSsoFields = new QWidget;
  adminSsoFields->setObjectName(QStringLiteral("ssoFields"));
  adminSsoFields->setEnabled(false);
  auto* layout = new QVBoxLayout(adminSsoFields);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(formColumn()->spacing());
  formColumn()->addWidget(adminSsoFields);
  formColumn()->addStretch();
  layout->addWidget(mutedNote(QStringLiteral(
      "Let people sign in with your organisation's identity provider (Microsoft Entra ID, Okta, "
      "Keycloak, …) instead of invites. Register Quillbeck as an OpenID Connect web application "
      "there and enter what it gives you. The client secret is stored on this server and never "
      "shown again.")));

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  adminSsoIssuerEdit = new QLineEdit;
  adminSsoIssuerEdit->setObjectName(QStringLiteral("ssoIssuer"));
  adminSsoIssuerEdit->setPlaceholderText(
      QStringLiteral("https://login.microsoftonline.com/<tenant-id>/v2.0"));
  form->addRow(QStringLiteral("Issuer"), adminSsoIssuerEdit);
  adminSsoClientEdit = new QLineEdit;
  adminSsoClientEdit->setObjectName(QStringLiteral("ssoClient"));
  form->addRow(QStringLiteral("Client id"), adminSsoClientEdit);
  adminSsoSecretEdit = new QLineEdit;
  adminSsoSecretEdit->setObjectName(QStringLiteral("ssoSecret"));
  adminSsoSecretEdit->setEchoMode(QLineEdit::Password);
  adminSsoSecretEdit->setPlaceholderText(QStringLiteral("from your identity provider"));
  form->addRow(QStringLiteral("Client secret"), adminSsoSecretEdit);
  adminSsoScopesEdit = new QLineEdit;
  adminSsoScopesEdit->setObjectName(QStringLiteral("ssoScopes"));
  adminSsoScopesEdit->setPlaceholderText(
      QStringLiteral("openid profile email   (add \"groups\" for Okta, Keycloak, Dex)"));
  form->addRow(QStringLiteral("Scopes"), adminSsoScopesEdit);
  layout->addLayout(form);

  auto* providerRow = new QHBoxLayout;
  auto* test = new QPushButton(QStringLiteral("Test connection"));
  test->setObjectName(QStringLiteral("ssoTest"));
  connect(test, &QPushButton::clicked, this, &SsoTab::adminTestSso);
  providerRow->addWidget(test);
  adminSsoSaveButton = new QPushButton(QStringLiteral("Save"));
  adminSsoSaveButton->setObjectName(QStringLiteral("ssoSave"));
  connect(adminSsoSaveButton, &QPushButton::clicked, this, &SsoTab::adminSaveSso);
  providerRow->addWidget(adminSsoSaveButton);
  adminSsoClearButton = new QPushButton(QStringLiteral("Clear"));
  adminSsoClearButton->setObjectName(QStringLiteral("ssoClear"));
  // Only a configured provider can be cleared; the first answer says.
  adminSsoClearButton->setEnabled(false);
  connect(adminSsoClearButton, &QPushButton::clicked, this, &SsoTab::adminClearSso);
  providerRow->addWidget(adminSsoClearButton);
  providerRow->addStretch();
  layout->addLayout(providerRow);

  auto* mappingTitle = new QLabel(QStringLiteral("<b>Mapping</b>"));
  mappingTitle->setTextFormat(Qt::RichText);
  mappingTitle->setContentsMargins(0, 14, 0, 0);
  layout->addWidget(mappingTitle);
  layout->addWidget(mutedNote(QStringLiteral(
      "Roles: an app role from the provider (Entra app roles, Okta groups, …) becomes admin, "
      "publisher or member; people with no mapped role get the default. Groups: a provider group "
      "becomes membership of a Quillbeck group, synced at every sign-in.")));

  auto* claimsRow = new QHBoxLayout;
  claimsRow->addWidget(new QLabel(QStringLiteral("Roles claim")));
  adminSsoRolesClaimEdit = new QLineEdit;
  adminSsoRolesClaimEdit->setObjectName(QStringLiteral("ssoRolesClaim"));
  adminSsoRolesClaimEdit->setMaximumWidth(140);
  claimsRow->addWidget(adminSsoRolesClaimEdit);
  claimsRow->addWidget(new QLabel(QStringLiteral("Groups claim")));
  adminSsoGroupsClaimEdit = new QLineEdit;
  adminSsoGroupsClaimEdit->setObjectName(QStringLiteral("ssoGroupsClaim"));
  adminSsoGroupsClaimEdit->setMaximumWidth(140);
  claimsRow->addWidget(adminSsoGroupsClaimEdit);
  claimsRow->addWidget(new QLabel(QStringLiteral("Default role")));
  adminSsoDefaultRoleCombo = new QComboBox;
  adminSsoDefaultRoleCombo->setObjectName(QStringLiteral("ssoDefaultRole"));
  adminSsoDefaultRoleCombo->addItems(kRoles);
  claimsRow->addWidget(adminSsoDefaultRoleCombo);
  claimsRow->addStretch();
  layout->addLayout(claimsRow);

  adminSsoMappingTable = new QTableWidget(0, 3);
  adminSsoMappingTable->setObjectName(QStringLiteral("ssoMapping"));
  adminSsoMappingTable->setHorizontalHeaderLabels({QStringLiteral("Kind"),
                                                   QStringLiteral("Provider claim value"),
                                                   QStringLiteral("Quillbeck")});
  QHeaderView* header = adminSsoMappingTable->horizontalHeader();
  header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(1, QHeaderView::Stretch);
  header->setSectionResizeMode(2, QHeaderView::Interactive);
  adminSsoMappingTable->setColumnWidth(2, 200);
  adminSsoMappingTable->verticalHeader()->hide();
  adminSsoMappingTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  adminSsoMappingTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  adminSsoMappingTable->setMinimumHeight(160);
  layout->addWidget(adminSsoMappingTable);

  auto* mappingRow = new QHBoxLayout;
  auto* addRole = new QPushButton(QStringLiteral("Add role mapping…"));
  addRole->setObjectName(QStringLiteral("ssoAddRole"));
  connect(addRole, &QPushButton::clicked, this, [this] { adminAddSsoMapping(true); });
  mappingRow->addWidget(addRole);
  auto* addGroup = new QPushButton(QStringLiteral("Add group mapping…"));
  addGroup->setObjectName(QStringLiteral("ssoAddGroup"));
  connect(addGroup, &QPushButton::clicked, this, [this] { adminAddSsoMapping(false); });
  mappingRow->addWidget(addGroup);
  auto* remove = new QPushButton(QStringLiteral("Remove"));
  remove->setObjectName(QStringLiteral("ssoRemoveMapping"));
  connect(remove, &QPushButton::clicked, this, [this] {
    const int row = adminSsoMappingTable->currentRow();
    if (row >= 0) adminSsoMappingTable->removeRow(row);
  });
  mappingRow->addWidget(remove);
  mappingRow->addStretch();
  adminSsoSaveMappingButton = new QPushButton(QStringLiteral("Save mapping"));
  adminSsoSaveMappingButton->setObjectName(QStringLiteral("ssoSaveMapping"));
  connect(adminSsoSaveMappingButton, &QPushButton::clicked, this, &SsoTab::adminSaveSsoMapping);
  mappingRow->addWidget(adminSsoSaveMappingButton);
  layout->addLayout(mappingRow);
}

void SsoTab::clear() {
  FormTab::clear();
  adminSsoStatus->setText(QStringLiteral("Loading…"));
  for (QLineEdit* edit : {adminSsoIssuerEdit, adminSsoClientEdit, adminSsoSecretEdit,
                          adminSsoScopesEdit, adminSsoRolesClaimEdit, adminSsoGroupsClaimEdit})
    edit->clear();
  adminSsoDefaultRoleCombo->setCurrentIndex(0);
  adminSsoMappingTable->setRowCount(0);
  adminSsoClearButton->setEnabled(false);
  holdSaves(false);
  ssoVersion_.clear();
  ssoConfigured_ = false;
  ssoMappingRead_ = quillbeck::SsoMappingRules();
  showSettingsRead(false);
}

void SsoTab::showSettingsRead(bool read) {
  settingsRead_ = read;
  adminSsoFields->setEnabled(read);
}

bool SsoTab::formUsable() const { return listIsCurrent() && settingsRead_; }

void SsoTab::refreshAdminSso(const QString& note, bool keepMappingEdits) {
  if (!adminSsoStatus) return;
  // The mapping edits not saved yet, with the mapping they were made on.
  std::optional<std::pair<quillbeck::SsoMappingRules, quillbeck::SsoMappingRules>> edits;
  if (keepMappingEdits && formUsable()) edits.emplace(ssoMappingFromForm(), ssoMappingRead_);
  page.adminReadStatus<quillbeck::SsoConfigRecord>(
      adminSsoStatus, quillbeck::api::ssoConfig(),
      [](int status) {
        return status == 404 ? QStringLiteral("This server predates SSO - update it first.")
                             : QStringLiteral("Could not read the SSO configuration.");
      },
      this,
      [this, note, edits](bool ok, const quillbeck::SsoConfigRecord& answer) {
        // The form shows this server from now on, with what could be read of
        // it.
        const bool sameServer = formUsable();
        markCurrent();
        showSettingsRead(ok);
        // A save waits for this read: what the form shows now is what the
        // next save names.
        holdSaves(false);
        if (!ok) {
          adminSsoClearButton->setEnabled(false);
          return;
        }
        showSsoConfig(answer);
        if (edits && sameServer) {
          showSsoMapping(mergedMapping(edits->first, edits->second, ssoMappingRead_));
        }
        if (!note.isEmpty()) adminSsoStatus->setText(adminSsoStatus->text() + note);
      });
}

void SsoTab::showSsoConfig(const quillbeck::SsoConfigRecord& answer) {
  const bool configured = answer.configured;
  adminSsoStatus->setText(
      configured
          ? QStringLiteral(
                "<b>Configured:</b> %1 &mdash; people can sign in with their organisation account.")
                .arg(answer.issuer.toHtmlEscaped())
          : QStringLiteral("<b>Not set up.</b> Sign-in is by invite only."));
  adminSsoIssuerEdit->setText(answer.issuer);
  adminSsoClientEdit->setText(answer.clientId);
  adminSsoScopesEdit->setText(answer.scopes);
  adminSsoSecretEdit->clear();
  adminSsoClearButton->setEnabled(configured);
  ssoVersion_ = answer.etag;
  ssoConfigured_ = configured;
  ssoMappingRead_ = shownMapping(answer.mapping);
  showSsoMapping(answer.mapping);
}

void SsoTab::showSsoMapping(const quillbeck::SsoMappingRules& mapping) {
  const auto textOr = [](const QString& value, const QString& fallback) {
    return value.isEmpty() ? fallback : value;
  };
  adminSsoRolesClaimEdit->setText(textOr(mapping.rolesClaim, QStringLiteral("roles")));
  adminSsoGroupsClaimEdit->setText(textOr(mapping.groupsClaim, QStringLiteral("groups")));
  const int role = adminSsoDefaultRoleCombo->findText(textOr(mapping.defaultRole, kRoles.first()));
  if (role >= 0) adminSsoDefaultRoleCombo->setCurrentIndex(role);
  adminSsoMappingTable->setRowCount(0);
  // Both maps keep their claim values sorted.
  for (auto it = mapping.roles.begin(); it != mapping.roles.end(); ++it)
    appendSsoMappingRow(QStringLiteral("role"), it.key(), it.value());
  for (auto it = mapping.groups.begin(); it != mapping.groups.end(); ++it)
    appendSsoMappingRow(QStringLiteral("group"), it.key(), it.value());
}

void SsoTab::adminAddSsoMapping(bool role) {
  if (!formUsable()) return;
  // The role list is fixed; the groups are the server's.
  if (role) {
    addSsoMapping(true, kRoles);
  } else {
    page.adminGroupNames(this, [this](const QStringList& groups) { addSsoMapping(false, groups); });
  }
}

void SsoTab::addSsoMapping(bool role, const QStringList& targets) {
  if (!formUsable()) return;
  QDialog dialog(this);
  dialog.setWindowTitle(role ? QStringLiteral("Add role mapping")
                             : QStringLiteral("Add group mapping"));
  dialog.setMinimumWidth(440);
  auto* form = new QFormLayout(&dialog);
  form->setContentsMargins(20, 20, 20, 20);
  auto* claim = new QLineEdit;
  claim->setPlaceholderText(role ? QStringLiteral("app role value, e.g. Quillbeck.Admin")
                                 : QStringLiteral("group id or name as the provider sends it"));
  form->addRow(role ? QStringLiteral("Provider role") : QStringLiteral("Provider group"), claim);
  auto* target = new QComboBox;
  target->addItems(targets);
  form->addRow(role ? QStringLiteral("Becomes") : QStringLiteral("Quillbeck group"), target);
  form->addRow(dialogButtons(&dialog));
  if (dialog.exec() != QDialog::Accepted) return;
  const QString value = claim->text().trimmed();
  if (value.isEmpty()) return;
  appendSsoMappingRow(role ? QStringLiteral("role") : QStringLiteral("group"), value,
                      target->currentText());
}

void SsoTab::appendSsoMappingRow(const QString& kind, const QString& claimValue,
                                 const QString& target) {
  const int row = adminSsoMappingTable->rowCount();
  adminSsoMappingTable->insertRow(row);
  adminSsoMappingTable->setItem(row, 0, new QTableWidgetItem(kind));
  adminSsoMappingTable->setItem(row, 1, new QTableWidgetItem(claimValue));
  adminSsoMappingTable->setItem(row, 2, new QTableWidgetItem(target));
}

QJsonObject SsoTab::ssoConfigFromForm() const {
  QJsonObject body{{QStringLiteral("issuer"), adminSsoIssuerEdit->text().trimmed()},
                   {QStringLiteral("client_id"), adminSsoClientEdit->text().trimmed()}};
  const QString scopes = adminSsoScopesEdit->text().trimmed();
  if (!scopes.isEmpty()) body.insert(QStringLiteral("scopes"), scopes);
  // The secret is taken exactly as typed: blanks may belong to it.
  const QString secret = adminSsoSecretEdit->text();
  if (!secret.isEmpty()) body.insert(QStringLiteral("client_secret"), secret);
  return body;
}

void SsoTab::holdSaves(bool held) {
  adminSsoSaveButton->setEnabled(!held);
  adminSsoSaveMappingButton->setEnabled(!held);
}

void SsoTab::adminSendSso(const QString& words, const quillbeck::ApiRequest& route,
                          std::function<void(const QJsonObject&)> done) {
  // The client secret is a credential: over plain http to another machine it
  // travels only with the user's consent.
  if (route.json.contains(QStringLiteral("client_secret")) &&
      !confirmCredentialOver(this, adminServer))
    return;
  // The form may have been left for another server while the box was up.
  if (!formUsable()) return;
  page.adminSend(words, route, this, [done](const AdminAnswer& reply) { done(reply.json); });
}

void SsoTab::adminTestSso() {
  if (!formUsable()) return;
  adminSendSso(QStringLiteral("Test connection"),
               quillbeck::api::testSsoConfig(ssoConfigFromForm()),
               [this](const QJsonObject& answer) { showSsoTest(answer); });
}

void SsoTab::showSsoTest(const QJsonObject& answer) {
  // What the answer lacks stays empty in the box.
  quillbeck::SsoTestRecord provider;
  QString unread;
  quillbeck::parseAnswer(answer, provider, unread);
  QMessageBox box(QMessageBox::Information, QStringLiteral("Test connection"),
                  QStringLiteral("Provider reachable.\n\nIssuer: %1\nSign-in: %2")
                      .arg(provider.issuer, provider.authorizationEndpoint),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void SsoTab::adminSaveSso() {
  if (!formUsable()) return;
  const QJsonObject body = ssoConfigFromForm();
  if (!body.contains(QStringLiteral("client_secret"))) {
    QMessageBox::warning(this, QStringLiteral("Save"), QStringLiteral("Enter the client secret."));
    return;
  }
  // The client secret is a credential: over plain http to another machine it
  // travels only with the user's consent.
  if (!confirmCredentialOver(this, adminServer)) return;
  // The form may have been left for another server while the box was up.
  if (!formUsable()) return;
  // Over the settings as they were read: their version, or, where the tab
  // read no provider, only while there is still none (another admin may set
  // one up meanwhile).
  quillbeck::ApiRequest route = quillbeck::api::saveSsoConfig(body);
  route.ifMatch = ssoVersion_;
  route.ifAbsent = ssoVersion_.isEmpty() && !ssoConfigured_;
  holdSaves(true);
  // The mapping below is a form of its own: edits of it not saved yet stay
  // in it when the settings are read again.
  page.adminVersionedChange(
      QStringLiteral("Save SSO"), route, this,
      QStringLiteral("Nothing was saved. The tab shows the settings as they are now: check them "
                     "and save again."),
      [this](const AdminAnswer&) {
        refreshAdminSso(QStringLiteral("<br><b>Provider saved.</b>"), true);
      },
      [this] { refreshAdminSso(QString(), true); },
      // Nothing was stored: the settings read are still the ones to save over.
      [this] { holdSaves(false); });
}

void SsoTab::adminClearSso() {
  if (!formUsable()) return;
  if (!confirmAction(this, QStringLiteral("Clear SSO"),
                     QStringLiteral("Remove the identity provider from this server? People who "
                                    "signed in through it keep their access until their tokens "
                                    "are revoked."),
                     QStringLiteral("Clear")))
    return;
  // Only the settings that were read go: a provider another admin saved
  // since stays.
  page.adminChangeAsRead(QStringLiteral("Clear SSO"), quillbeck::api::clearSsoConfig(), ssoVersion_,
                         kSettingsAsTheyAreNow, this, [this] { refreshAdminSso(); });
}

quillbeck::SsoMappingRules SsoTab::ssoMappingFromForm() const {
  quillbeck::SsoMappingRules mapping;
  mapping.rolesClaim = adminSsoRolesClaimEdit->text().trimmed();
  mapping.groupsClaim = adminSsoGroupsClaimEdit->text().trimmed();
  mapping.defaultRole = adminSsoDefaultRoleCombo->currentText();
  for (int row = 0; row < adminSsoMappingTable->rowCount(); ++row) {
    const auto cell = [&](int column) {
      const QTableWidgetItem* item = adminSsoMappingTable->item(row, column);
      return item ? item->text() : QString();
    };
    (cell(0) == QLatin1String("role") ? mapping.roles : mapping.groups).insert(cell(1), cell(2));
  }
  return mapping;
}

void SsoTab::adminSaveSsoMapping() {
  if (!formUsable()) return;
  const quillbeck::SsoMappingRules mapping = ssoMappingFromForm();
  const auto object = [](const QMap<QString, QString>& map) {
    QJsonObject out;
    for (auto it = map.begin(); it != map.end(); ++it) out.insert(it.key(), it.value());
    return out;
  };
  const QJsonObject body{{QStringLiteral("roles_claim"), mapping.rolesClaim},
                         {QStringLiteral("groups_claim"), mapping.groupsClaim},
                         {QStringLiteral("default_role"), mapping.defaultRole},
                         {QStringLiteral("roles"), object(mapping.roles)},
                         {QStringLiteral("groups"), object(mapping.groups)}};
  // The save names the version of the settings the form shows: a mapping
  // another console saved since is never replaced unseen.
  quillbeck::ApiRequest route = quillbeck::api::saveSsoMapping(body);
  route.ifMatch = ssoVersion_;
  const QString words = QStringLiteral("Save mapping");
  // One save at a time: the button waits until the form holds the version
  // this save leaves, so that a second press never names the one it
  // replaced.
  holdSaves(true);
  page.adminCall(route, this, [this, words](const AdminAnswer& answer) {
    if (!page.shows(answer.server) || !formUsable()) return;
    if (answer.ok) {
      refreshAdminSso(QStringLiteral("<br><b>Mapping saved.</b>"));
    } else if (answer.status == kStaleVersionStatus) {
      takeInSsoMappingChangedMeanwhile(answer.json.value(QStringLiteral("error")).toString());
    } else {
      holdSaves(false);
      page.adminError(words, answer.json, answer.status);
    }
  });
}

void SsoTab::takeInSsoMappingChangedMeanwhile(const QString& refusal) {
  const QString words = QStringLiteral("Save mapping");
  page.adminRead<quillbeck::SsoMappingRecord>(
      quillbeck::api::ssoMapping(), this,
      [this, words, refusal](bool read, const quillbeck::SsoMappingRecord& now,
                             const AdminAnswer& answer) {
        holdSaves(false);
        if (!formUsable()) return;
        if (!read) {
          // The refusal stands; what is stored now could not be read.
          if (answer.ok) {
            page.adminErrorBox(words, refusal);
          } else {
            page.adminError(words, answer.json, answer.status);
          }
          return;
        }
        const quillbeck::SsoMappingRules base = ssoMappingRead_;
        const quillbeck::SsoMappingRules theirs = shownMapping(now.mapping);
        const quillbeck::SsoMappingRules mine = ssoMappingFromForm();
        showChangedMeanwhile(this, words, refusal, ssoMappingChangesMeanwhile(base, theirs),
                             QStringLiteral("Their changes are taken into the form and your own "
                                            "edits are kept: check it and save again."));
        if (!formUsable()) return;
        ssoVersion_ = now.etag;
        ssoMappingRead_ = theirs;
        showSsoMapping(mergedMapping(mine, base, theirs));
      });
}
