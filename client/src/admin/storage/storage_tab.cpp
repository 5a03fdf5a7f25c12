// The Storage tab's build storage section: where the server's builds live,
// connecting a bucket by hand through the bucket credentials dialog, testing
// and forgetting the saved settings. The Backups section sits below it.
#include "admin/storage/storage_tab.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "admin/admin_helpers.h"
#include "admin/changed_meanwhile.h"
#include "admin/storage/storage_providers.h"
#include "common/server_helpers.h"
#include "ui/small_widgets.h"

namespace {

// The button starts without a parent; adding it to a layout that is already installed on a widget
// gives it one, so row must be installed before this is called.
QPushButton* addButton(QLayout* row, const QString& text, bool pointing) {
  auto* button = new QPushButton(text);
  if (pointing) button->setCursor(Qt::PointingHandCursor);
  row->addWidget(button);
  return button;
}

}  // namespace

// Only builds the controls and sends no request. The status label reads "Loading…" until a read
// started by refresh() has been answered.
StorageTab::StorageTab(AdminPage& page_) : FormTab(page_) { buildAdminStorage(); }

// Creates every control of the section and wires each button to its handler, then lets
// buildAdminBackups() add the second section to the same column. refreshAdminStorage() and
// showStorage() use the pointers set here, and refreshAdminStorage() takes a null status label to
// mean that this has not run.
void StorageTab::buildAdminStorage() {
  QVBoxLayout* content = formColumn();

  auto* heading = new QLabel(QStringLiteral("<b>Build storage</b>"));
  heading->setTextFormat(Qt::RichText);
  content->addWidget(heading);
  adminStorageStatus = new QLabel(QStringLiteral("Loading…"));
  adminStorageStatus->setWordWrap(true);
  content->addWidget(adminStorageStatus);
  auto* about = new QLabel(QStringLiteral(
      "Where your builds live. Quillbeck never stores your builds: this server only hands out "
      "download links, and the key you enter here is used for that and for nothing else. Your CI "
      "pushes builds with its own key that has write access to the bucket (see the Push from CI "
      "guide)."));
  about->setWordWrap(true);
  content->addWidget(about);

  // The buttons wrap into a second row where the tab is narrow.
  auto* buttons = new QWidget;
  auto* row = new FlowLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  adminStorageSetupR2Button = addButton(row, QStringLiteral("Set up Cloudflare R2 for me…"), true);
  adminStorageConnectR2Button = addButton(row, QStringLiteral("Connect Cloudflare R2…"), true);
  adminStorageConnectS3Button =
      addButton(row, QStringLiteral("Connect S3-compatible storage…"), true);
  adminStorageTestButton = addButton(row, QStringLiteral("Test"), false);
  adminStorageForgetButton = addButton(row, QStringLiteral("Forget"), false);
  // the names the tests find the controls by
  adminStorageStatus->setObjectName(QStringLiteral("storageStatus"));
  adminStorageSetupR2Button->setObjectName(QStringLiteral("storageSetupR2"));
  adminStorageConnectR2Button->setObjectName(QStringLiteral("storageConnectR2"));
  adminStorageConnectS3Button->setObjectName(QStringLiteral("storageConnectS3"));
  adminStorageTestButton->setObjectName(QStringLiteral("storageTest"));
  adminStorageForgetButton->setObjectName(QStringLiteral("storageForget"));
  content->addWidget(buttons);
  connect(adminStorageSetupR2Button, &QPushButton::clicked, this, &StorageTab::adminSetupR2);
  // The empty endpoint and region leave the preset's own values standing in the dialog.
  connect(adminStorageConnectR2Button, &QPushButton::clicked, this,
          [this] { adminConnectStorage(QStringLiteral("r2"), {}, {}); });
  connect(adminStorageConnectS3Button, &QPushButton::clicked, this,
          [this] { adminConnectStorage(QStringLiteral("s3"), {}, {}); });
  connect(adminStorageTestButton, &QPushButton::clicked, this, &StorageTab::adminTestStorage);
  connect(adminStorageForgetButton, &QPushButton::clicked, this, &StorageTab::adminForgetStorage);

  // The Backups section brings the line that separates it from this one.
  buildAdminBackups(content);
}

// Starts the read and returns; the answer arrives in the last callback, which hands a good one to
// showStorage(). The first callback turns a failed read's HTTP status into the text for the status
// label.
void StorageTab::refreshAdminStorage() {
  if (!adminStorageStatus) return;
  page.adminReadStatus<quillbeck::StorageRecord>(
      adminStorageStatus, quillbeck::api::storage(),
      [](int status) {
        // A status of 0 means that no HTTP answer came at all, and 404 that the server does not
        // know the route. Other statuses are shown by number, so 500 ends in "(HTTP 500)".
        return status == 404
                   ? QStringLiteral(
                         "This server predates storage settings over the API - upgrade it.")
               : status == 0
                   ? QStringLiteral(
                         "Could not read the storage settings: the server could not "
                         "be reached.")
                   : QStringLiteral("Could not read the storage settings (HTTP %1).").arg(status);
      },
      this,
      [this](bool ok, const quillbeck::StorageRecord& answer) {
        if (ok) {
          showStorage(answer);
        } else {
          // Forgets the earlier read along with its version, so no later change names settings the
          // tab no longer shows. With read false, adminConnectStorage() also cannot mistake a
          // failed read for a server without a bucket.
          storageRead_ = {};
          adminStorageConnectR2Button->setEnabled(false);
          adminStorageConnectS3Button->setEnabled(false);
          adminStorageTestButton->setEnabled(false);
          adminStorageForgetButton->setEnabled(false);
        }
      });
}

// Records what was read before it updates the label and the buttons. Connect and Forget later
// build their requests from storageRead_, not from the label.
void StorageTab::showStorage(const quillbeck::StorageRecord& answer) {
  const bool configured = answer.configured;
  // A missing etag, or one that is not a string, gives an empty version, which stands for "the
  // server named none".
  storageRead_ = {true, configured, answer.json.value(QStringLiteral("etag")).toString()};
  if (configured) {
    const QString endpoint = answer.endpoint;
    // The label renders this as rich text, so the server's values are escaped to show literally.
    // Passing all four to one arg() call fills them in a single pass: a bucket name that contains
    // "%3" stays as it is, where chained calls would replace it.
    adminStorageStatus->setText(
        QStringLiteral("<b>%1</b> &nbsp;&middot;&nbsp; <b>Bucket:</b> %2 &nbsp;&middot;&nbsp; "
                       "<b>Endpoint:</b> %3 &nbsp;&middot;&nbsp; <b>Key:</b> %4")
            .arg(storageProviderName(endpoint), answer.bucket.toHtmlEscaped(),
                 endpoint.toHtmlEscaped(), answer.accessKeyHint.toHtmlEscaped()));
  } else {
    adminStorageStatus->setText(
        QStringLiteral("Build storage: not connected. Connect a bucket so publishers can push "
                       "builds and your team can sync them."));
  }
  adminStorageSetupR2Button->setEnabled(true);
  adminStorageConnectR2Button->setEnabled(true);
  adminStorageConnectS3Button->setEnabled(true);
  // Test works with the saved key, so it needs a connected bucket. Forget is hidden without one,
  // but it is enabled here in both cases because a failed read turns it off.
  adminStorageTestButton->setEnabled(configured);
  adminStorageForgetButton->setEnabled(true);
  adminStorageForgetButton->setVisible(configured);
}

// An empty adminServer passes without a question, so this does not replace the check that the tab
// shows a server; adminConnectStorage() makes that one first.
bool StorageTab::adminMaySendSecret() {
  // After a No the box has said that nothing was sent.
  return adminServer.isEmpty() || confirmCredentialOver(this, adminServer);
}

// Runs the dialog, asks about the connection if need be, then saves through
// adminVersionedChange(). The dialog spins its own event loop, so the tab may have moved to
// another server by the time it closes; adminVersionedChange() therefore checks listIsCurrent()
// again before it sends.
void StorageTab::adminConnectStorage(const QString& kind, const QString& endpoint,
                                     const QString& region) {
  if (!listIsCurrent()) return;  // the tab shows no server yet
  const bool r2 = kind == QLatin1String("r2");
  // The preset numbers 0 and 4 are positions in storageProviderPresets(), so they hold only while
  // that list keeps its order.
  const QJsonObject credentials = editStorageCredentials(
      r2 ? QStringLiteral("Connect Cloudflare R2")
         : QStringLiteral("Connect S3-compatible storage"),
      QStringLiteral("The bucket where this server's builds live. The key you enter is used only "
                     "to hand out download links; publishers push with their own key."),
      r2 ? 0 : 4, QStringLiteral("Connect"), endpoint, region);
  // Empty means cancelled and nothing else: an accepted dialog returns all five keys even when its
  // fields are blank.
  if (credentials.isEmpty()) return;
  const QString words = QStringLiteral("Connect storage");
  if (!adminMaySendSecret()) return;
  // Over settings as they were read: the version read, or, where the tab
  // read none, only while there are still none (another admin may connect
  // a bucket meanwhile).
  quillbeck::ApiRequest route = quillbeck::api::saveStorage(credentials);
  // After a read that found no bucket this is true. After one that found a bucket it is false and
  // the version guards the save. It is false too when nothing was read, since then it is unknown
  // whether a bucket exists.
  route.ifAbsent = storageRead_.read && !storageRead_.configured;
  adminVersionedChange(
      words, route, storageRead_.version, [this](const QJsonObject&) { refreshAdminStorage(); },
      // The box says that the tab shows the settings as they are now: all
      // of them, the backup schedule's version included.
      [this] { refreshAdminBackups(); });
}

// The route is taken by value, so the version can be set on it without touching the caller's copy.
// The page sends it and shows the boxes; this adds the tab's wording for a refused change and
// passes only the answer's JSON to done.
void StorageTab::adminVersionedChange(const QString& words, quillbeck::ApiRequest route,
                                      const QString& version,
                                      std::function<void(const QJsonObject&)> done,
                                      std::function<void()> refused, std::function<void()> failed) {
  if (!listIsCurrent()) return;
  route.ifMatch = version;
  page.adminVersionedChange(
      words, route, this,
      QStringLiteral("Nothing was saved. The tab shows the settings as they are now: check them "
                     "and save again."),
      [done](const AdminAnswer& answer) { done(answer.json); }, std::move(refused),
      std::move(failed));
}

// Sends the route as it stands, with no version named, unlike adminVersionedChange(). It fits
// requests that overwrite nothing, such as the storage test.
void StorageTab::adminStorageChange(const QString& words, const quillbeck::ApiRequest& route,
                                    std::function<void(const QJsonObject&)> done) {
  // Settings read from a server the tab no longer shows go nowhere.
  if (!listIsCurrent()) return;
  page.adminSend(words, route, this, [done](const AdminAnswer& reply) { done(reply.json); });
}

void StorageTab::adminTestStorage() {
  if (!listIsCurrent()) return;  // the tab shows no server yet
  // The empty credentials make the server test what it has saved, whereas the dialog's Test sends
  // what was typed.
  adminStorageChange(
      QStringLiteral("Test storage"), quillbeck::api::testStorage({}),
      [this](const QJsonObject& answer) {
        // What the answer lacks stays empty in the box.
        quillbeck::StorageTestRecord reached;
        QString unread;
        quillbeck::parseAnswer(answer, reached, unread);
        QMessageBox box(
            QMessageBox::Information, QStringLiteral("Storage"),
            QStringLiteral("Bucket '%1' is reachable with the saved key.").arg(reached.bucket),
            QMessageBox::Ok, this);
        // The bucket name comes from the server, so plain text keeps any markup in it from being
        // rendered.
        box.setTextFormat(Qt::PlainText);
        box.exec();
      });
}

void StorageTab::adminForgetStorage() {
  if (!listIsCurrent()) return;  // the tab shows no server yet
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Forget build storage"),
      QStringLiteral("Remove the bucket settings from this server? Builds already in the bucket "
                     "are untouched, but nobody can sync until a bucket is connected again."),
      QMessageBox::Yes | QMessageBox::No);
  // Closing the box with Escape counts as No, so only a click on Yes goes on.
  if (answer != QMessageBox::Yes) return;
  // Only the settings that were read go: settings another admin saved
  // since stay.
  page.adminChangeAsRead(QStringLiteral("Forget storage"), quillbeck::api::forgetStorage(),
                         storageRead_.version, kSettingsAsTheyAreNow, this,
                         [this] { refreshAdminBackups(); });
}

// Builds the dialog on the stack and runs it modally. The layouts hand the widgets to the dialog,
// which deletes them on return, so the fields have to be read before this function ends.
QJsonObject StorageTab::editStorageCredentials(const QString& title, const QString& intro,
                                               int preset, const QString& acceptText,
                                               const QString& endpoint, const QString& region) {
  QDialog dialog(this);
  dialog.setWindowTitle(title);
  dialog.setMinimumWidth(620);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* introLabel = new QLabel(intro);
  introLabel->setWordWrap(true);
  layout->addWidget(introLabel);

  const QList<StorageProviderPreset> presets = storageProviderPresets();
  auto* form = new QFormLayout;
  form->setContentsMargins(0, 0, 0, 0);
  auto* provider = new QComboBox;
  for (const StorageProviderPreset& p : presets) provider->addItem(p.name);
  auto* endpointEdit = new QLineEdit;
  auto* regionEdit = new QLineEdit;
  auto* bucketEdit = new QLineEdit;
  auto* accessEdit = new QLineEdit;
  auto* secretEdit = new QLineEdit;
  secretEdit->setEchoMode(QLineEdit::Password);
  provider->setObjectName(QStringLiteral("storageProvider"));
  endpointEdit->setObjectName(QStringLiteral("storageEndpoint"));
  regionEdit->setObjectName(QStringLiteral("storageRegion"));
  bucketEdit->setObjectName(QStringLiteral("storageBucket"));
  accessEdit->setObjectName(QStringLiteral("storageAccessKey"));
  secretEdit->setObjectName(QStringLiteral("storageSecretKey"));
  form->addRow(QStringLiteral("Provider"), provider);
  form->addRow(QStringLiteral("Endpoint"), endpointEdit);
  form->addRow(QStringLiteral("Region"), regionEdit);
  form->addRow(QStringLiteral("Bucket"), bucketEdit);
  form->addRow(QStringLiteral("Access key"), accessEdit);
  form->addRow(QStringLiteral("Secret key"), secretEdit);
  layout->addLayout(form);

  auto* hint = new QLabel;
  hint->setObjectName(QStringLiteral("storageHint"));
  hint->setWordWrap(true);
  layout->addWidget(hint);

  // Keeps a wrong preset number within the list: with five presets, 9 becomes 4 and -1 becomes 0.
  // The list must not be empty, or the upper bound would fall below the lower one.
  const int index = std::clamp(preset, 0, static_cast<int>(presets.size()) - 1);
  // Connected after the combo box was filled, because adding the first item already changes the
  // current index from -1 to 0 and would fire this early.
  connect(provider, &QComboBox::currentIndexChanged, &dialog, [=](int chosen) {
    applyStorageProviderPreset(presets, endpointEdit, regionEdit, hint, chosen);
  });
  provider->setCurrentIndex(index);
  // Needed because setCurrentIndex() signals only a change: the filled box already stands at 0, so
  // the R2 preset would otherwise never be applied. For preset 4 the signal has applied it
  // already, and a second pass gives the same fields.
  applyStorageProviderPreset(presets, endpointEdit, regionEdit, hint, index);
  // The caller's endpoint and region win over the preset's.
  if (!endpoint.isEmpty()) endpointEdit->setText(endpoint);
  // Has to follow the preset, which always replaces the region. For the same reason, choosing
  // another provider later overwrites this text.
  if (!region.isEmpty()) regionEdit->setText(region);

  auto* status = new QLabel;
  status->setObjectName(QStringLiteral("storageTestStatus"));
  status->setWordWrap(true);
  layout->addWidget(status);

  auto* buttons = new QDialogButtonBox;
  // A button with the action role triggers neither accepted nor rejected, so the dialog stays open
  // after a test.
  QPushButton* test = buttons->addButton(QStringLiteral("Test"), QDialogButtonBox::ActionRole);
  buttons->addButton(acceptText, QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Cancel);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // Captures the field pointers, not their text, so each click tests what is typed at that moment.
  connect(test, &QPushButton::clicked, &dialog, [=, this] {
    testStorageCredentials(this, endpointEdit, regionEdit, bucketEdit, accessEdit, secretEdit,
                           status);
  });

  if (dialog.exec() != QDialog::Accepted) return {};
  return storageCredentialsJson(endpointEdit, regionEdit, bucketEdit, accessEdit, secretEdit);
}
