// The Cloudflare R2 set-up wizard: one API token becomes a new bucket, its
// bucket-limited keys and the server's saved storage settings. Talking to
// Cloudflare and waiting for the server's probe happen on the thread pool;
// the dialog stays responsive and shows the run's progress lines.
#include "admin/storage/r2_wizard.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "admin/admin_helpers.h"
#include "admin/storage/storage_tab.h"
#include "quillbeck/r2_setup.h"
#include "ui/theme.h"

#ifndef QB_DOCS_URL
#define QB_DOCS_URL "https://docs.quillbeck.invalid"
#endif

namespace {

// The text goes into the link as markup, unescaped, so callers pass fixed wording. A non-empty
// anchor is appended after '#': guideLink("how", "r2-recipe") ends in
// guide-object-storage.html#r2-recipe.
QString guideLink(const QString& text, const QString& anchor = {}) {
  QString address = QStringLiteral(QB_DOCS_URL "/guide-object-storage.html");
  if (!anchor.isEmpty()) address += QLatin1Char('#') + anchor;
  return QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>").arg(address, linkStyle(), text);
}

// The wizard's window: while a run is under way neither Escape nor the
// window's close button closes it, so the run's one-time result is shown.
class R2Dialog : public QDialog {
 public:
  // The flag is read through the pointer at each attempt to close, so it must outlive the dialog.
  R2Dialog(QWidget* parent, const bool* locked) : QDialog(parent), locked_(locked) {}
  // The Cancel button's click is connected to reject() too and is held back in the same way.
  // accept() is not blocked.
  void reject() override {
    if (!*locked_) QDialog::reject();
  }

 private:
  const bool* locked_;
};

// The name serves as both object name and style selector, which keeps the transparent background
// from cascading to the page's children. The page has no parent until the caller adds it to a
// stack or layout.
QWidget* transparentPage(const QString& name) {
  auto* page = new QWidget;
  page->setObjectName(name);
  page->setStyleSheet(QStringLiteral("#%1 { background: transparent; }").arg(name));
  return page;
}

QLabel* mutedNote(const QString& text) {
  auto* note = new QLabel(text);
  return note;
}

}  // namespace

// Gives the selected item's data, not its label: "eu", "us", or an empty string for "No
// restriction".
QString R2Wizard::jurisdiction() const { return residency->currentData().toString(); }

void relistWhenStale(R2Wizard& w) {
  // Hidden details mean no token has been accepted yet. A disabled button means a listing is under
  // way, and that listing calls this function again when it ends.
  if (w.details->isHidden() || !w.bucketCheck->isEnabled()) return;
  // This settles by itself, because a listing records the residency it was started for. If "eu" is
  // being listed and the user picks "us", the finished listing is recorded as "eu" and a second
  // one starts; that one records "us" and nothing more is clicked.
  if (w.bucketsJurisdiction != w.jurisdiction()) w.bucketCheck->click();
}

// Touches no widgets, because it runs off the GUI thread; showR2Account puts the answer on screen.
// The token must see exactly one account, since the wizard has no way to choose between several.
R2Checked checkR2Token(const QString& apiToken, const QString& jurisdiction) {
  R2Checked checked;
  QList<quillbeck::CloudflareAccount> accounts;
  quillbeck::CloudflareError error;
  if (!quillbeck::listCloudflareAccounts(apiToken, &accounts, &error)) {
    // A refusal for lack of rights is reworded to name the rights the token needs; other errors
    // are passed on as they came.
    checked.error = error.permissionDenied
                        ? QStringLiteral(
                              "That token is not allowed to do this. It needs 'API "
                              "Tokens - Edit' and 'Workers R2 Storage - Edit'.")
                        : error.message;
    return checked;
  }
  if (accounts.isEmpty()) {
    checked.error = QStringLiteral("That token sees no Cloudflare account.");
    return checked;
  }
  if (accounts.size() > 1) {
    checked.error = QStringLiteral(
        "That token sees several Cloudflare accounts. Create a token scoped to the one account "
        "you want to use.");
    return checked;
  }
  checked.ok = true;
  // Kept with the answer because the residency box can be changed while a repeated check is still
  // running.
  checked.jurisdiction = jurisdiction;
  checked.accountId = accounts.front().id;
  checked.accountName = accounts.front().name;
  // The check has already passed at this point. The names only feed the local name check, so the
  // outcome of the listing does not change ok.
  quillbeck::CloudflareError listError;
  quillbeck::listR2Buckets(apiToken, checked.accountId, &checked.buckets, &listError, jurisdiction);
  return checked;
}

void showR2BucketAvailability(QLineEdit* bucket, QLabel* availability, const QStringList& names,
                              QPushButton* create) {
  // The create handler normalizes the text in the same way, so the name judged here is the name
  // the run asks for.
  const QString name = quillbeck::normalizeBucketName(bucket->text());
  const QString rule = quillbeck::checkBucketName(name);
  if (!rule.isEmpty()) {
    availability->setText(adminErrorHtml(rule));
    create->setEnabled(false);
  } else if (names.contains(name)) {
    availability->setText(adminErrorHtml(
        QStringLiteral("That name is already used in this Cloudflare account - pick another.")));
    create->setEnabled(false);
  } else {
    availability->setText(
        QStringLiteral("<span style='color:%1'>Available.</span>").arg(linkColour()));
    create->setEnabled(true);
  }
}

// Builds the dialog on the stack and blocks in exec() until it closes. The handlers connected here
// carry the flow: the token check ends in showR2Account, which opens the bucket details, and the
// create run ends in showR2Result, which shows the last page.
void StorageTab::adminSetupR2() {
  if (!listIsCurrent()) return;  // the tab shows no server yet
  // Declared before the dialog so that it is destroyed after it: the dialog holds a pointer to
  // running, and the handlers below hold a pointer to the whole record.
  R2Wizard w;
  R2Dialog dialog(this, &w.running);
  w.dialog = &dialog;
  dialog.setWindowTitle(QStringLiteral("Set up Cloudflare R2"));
  dialog.setMinimumWidth(640);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  w.pages = new QStackedWidget;
  w.pages->setObjectName(QStringLiteral("i7Pages"));
  w.pages->setStyleSheet(QStringLiteral("#i7Pages { background: transparent; }"));
  layout->addWidget(w.pages);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  // The box's accepted signal is not connected, so pressing this button starts the run without
  // closing the dialog.
  w.create = buttons->button(QDialogButtonBox::Ok);
  w.create->setText(QStringLiteral("Create and connect"));
  // Stays disabled until showR2BucketAvailability finds a usable name.
  w.create->setEnabled(false);
  w.cancel = buttons->button(QDialogButtonBox::Cancel);
  layout->addWidget(buttons);
  connect(w.cancel, &QPushButton::clicked, &dialog, &QDialog::reject);

  // Page 0: the token, then the bucket, residency and key mode.
  QWidget* form = transparentPage(QStringLiteral("i7Form"));
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(0, 0, 0, 0);
  formLayout->setSpacing(10);
  auto* intro = new QLabel(
      QStringLiteral("Quillbeck can create the bucket and its access keys for you, then connect "
                     "this server. You need a Cloudflare account with R2 enabled and <b>one API "
                     "token</b> that may create tokens &mdash; %1.")
          .arg(guideLink(QStringLiteral("how to make that token"))));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  intro->setOpenExternalLinks(true);
  formLayout->addWidget(intro);
  auto* tokenRow = new QHBoxLayout;
  w.token = new QLineEdit;
  w.token->setObjectName(QStringLiteral("r2Token"));
  w.token->setEchoMode(QLineEdit::Password);
  w.token->setPlaceholderText(QStringLiteral("Cloudflare API token"));
  tokenRow->addWidget(w.token, 1);
  w.tokenCheck = new QPushButton(QStringLiteral("Check"));
  w.tokenCheck->setObjectName(QStringLiteral("r2TokenCheck"));
  tokenRow->addWidget(w.tokenCheck);
  formLayout->addLayout(tokenRow);
  formLayout->addWidget(
      mutedNote(QStringLiteral("Used once, for this setup. Quillbeck does not store it.")));
  w.tokenStatus = new QLabel;
  w.tokenStatus->setObjectName(QStringLiteral("r2TokenStatus"));
  w.tokenStatus->setWordWrap(true);
  formLayout->addWidget(w.tokenStatus);

  w.details = transparentPage(QStringLiteral("i7Details"));
  // The hidden state doubles as the sign that no token has been accepted yet; relistWhenStale and
  // the residency handler both test it.
  w.details->hide();
  auto* detailsLayout = new QVBoxLayout(w.details);
  detailsLayout->setContentsMargins(0, 0, 0, 0);
  detailsLayout->setSpacing(10);
  auto* bucketRow = new QHBoxLayout;
  bucketRow->addWidget(new QLabel(QStringLiteral("Bucket")));
  w.bucket = new QLineEdit;
  w.bucket->setObjectName(QStringLiteral("r2Bucket"));
  bucketRow->addWidget(w.bucket, 1);
  w.bucketCheck = new QPushButton(QStringLiteral("Check"));
  w.bucketCheck->setObjectName(QStringLiteral("r2BucketCheck"));
  bucketRow->addWidget(w.bucketCheck);
  detailsLayout->addLayout(bucketRow);
  QLabel* suggested = mutedNote(QStringLiteral(
      "A suggested name - change it to whatever you want to see in your Cloudflare dashboard."));
  suggested->setWordWrap(true);
  detailsLayout->addWidget(suggested);
  w.availability = new QLabel;
  w.availability->setObjectName(QStringLiteral("r2Availability"));
  w.availability->setTextFormat(Qt::RichText);
  detailsLayout->addWidget(w.availability);
  auto* residencyRow = new QHBoxLayout;
  residencyRow->addWidget(new QLabel(QStringLiteral("Data residency")));
  w.residency = new QComboBox;
  w.residency->setObjectName(QStringLiteral("r2Residency"));
  // The second argument is what jurisdiction() returns. The first item added becomes the selected
  // one, so "eu" is the default, and filling the box before its signal is connected starts no
  // listing.
  w.residency->addItem(QStringLiteral("European Union - data stays in the EU"),
                       QStringLiteral("eu"));
  w.residency->addItem(QStringLiteral("United States"), QStringLiteral("us"));
  w.residency->addItem(QStringLiteral("No restriction"), QString());
  residencyRow->addWidget(w.residency, 1);
  detailsLayout->addLayout(residencyRow);
  detailsLayout->addWidget(
      mutedNote(QStringLiteral("Cannot be changed after the bucket is created.")));
  auto* twoKeys = new QRadioButton(
      QStringLiteral("Two keys - one for this server, read+write for CI (recommended)"));
  // The two radio buttons exclude each other because they share a parent widget. That is why the
  // wizard keeps only oneKey: unchecked, it means two keys.
  twoKeys->setChecked(true);
  w.oneKey = new QRadioButton(QStringLiteral("One key for both - fine for a demo"));
  detailsLayout->addWidget(twoKeys);
  detailsLayout->addWidget(w.oneKey);
  formLayout->addWidget(w.details);
  formLayout->addStretch();
  w.pages->addWidget(form);

  // Page 1: the run's progress lines.
  QWidget* progress = transparentPage(QStringLiteral("i7Progress"));
  auto* progressLayout = new QVBoxLayout(progress);
  progressLayout->setContentsMargins(0, 0, 0, 0);
  w.log = new QPlainTextEdit;
  w.log->setObjectName(QStringLiteral("r2Log"));
  w.log->setReadOnly(true);
  progressLayout->addWidget(w.log);
  w.pages->addWidget(progress);

  // Page 2: the result.
  QWidget* resultPage = transparentPage(QStringLiteral("i7Result"));
  auto* resultLayout = new QVBoxLayout(resultPage);
  resultLayout->setContentsMargins(0, 0, 0, 0);
  resultLayout->setSpacing(10);
  w.result = new QLabel;
  w.result->setObjectName(QStringLiteral("r2ResultText"));
  w.result->setTextFormat(Qt::RichText);
  w.result->setWordWrap(true);
  w.result->setOpenExternalLinks(true);
  resultLayout->addWidget(w.result);
  w.env = new QPlainTextEdit;
  w.env->setObjectName(QStringLiteral("r2Env"));
  w.env->setReadOnly(true);
  w.env->hide();
  resultLayout->addWidget(w.env);
  auto* resultRow = new QHBoxLayout;
  w.copy = new QPushButton(QStringLiteral("Copy"));
  w.copy->hide();
  w.ownKeys = new QPushButton(QStringLiteral("Enter keys I created myself…"));
  w.ownKeys->hide();
  resultRow->addWidget(w.copy);
  resultRow->addWidget(w.ownKeys);
  resultRow->addStretch();
  resultLayout->addLayout(resultRow);
  w.pages->addWidget(resultPage);

  // The handlers capture this pointer. It stays valid because exec() keeps this function's frame
  // alive for as long as the dialog is open.
  R2Wizard* wp = &w;
  connect(w.tokenCheck, &QPushButton::clicked, &dialog, [this, wp] {
    const QString token = wp->token->text().trimmed();
    wp->tokenStatus->setTextFormat(Qt::RichText);
    if (token.isEmpty()) {
      wp->tokenStatus->setText(adminErrorHtml(QStringLiteral("Paste the API token first.")));
      return;
    }
    // Prevents a second check alongside this one; showR2Account enables the button again on
    // success and on failure.
    wp->tokenCheck->setEnabled(false);
    wp->tokenStatus->setText(QStringLiteral("Checking the token…"));
    // Owned by the dialog, so closing the wizard during a check destroys the watcher and the late
    // answer is dropped.
    auto* watcher = new QFutureWatcher<R2Checked>(wp->dialog);
    connect(watcher, &QFutureWatcher<R2Checked>::finished, wp->dialog, [this, wp, watcher] {
      watcher->deleteLater();
      showR2Account(*wp, watcher->result());
    });
    // The future is set after finished is connected, so even a check that ends at once is
    // reported. The token and residency are copied for the pool thread.
    watcher->setFuture(QtConcurrent::run(checkR2Token, token, wp->jurisdiction()));
  });

  const auto checkName = [wp] {
    showR2BucketAvailability(wp->bucket, wp->availability, wp->buckets, wp->create);
  };
  // textEdited reports typing only, not setText(), so code that fills in the name has to run the
  // check itself.
  connect(w.bucket, &QLineEdit::textEdited, &dialog, checkName);
  connect(w.bucketCheck, &QPushButton::clicked, &dialog, [wp, checkName] {
    wp->bucketCheck->setEnabled(false);
    wp->availability->setText(QStringLiteral("Checking…"));
    // Fixed at the start, so the names are recorded under the residency they were asked for even
    // if the selection changes meanwhile.
    const QString jurisdiction = wp->jurisdiction();
    auto* watcher = new QFutureWatcher<QStringList>(wp->dialog);
    connect(watcher, &QFutureWatcher<QStringList>::finished, wp->dialog,
            [wp, watcher, checkName, jurisdiction] {
              watcher->deleteLater();
              // The order matters: relistWhenStale compares the recorded residency and returns
              // early while the button is disabled, so both must be updated before it is called.
              wp->buckets = watcher->result();
              wp->bucketsJurisdiction = jurisdiction;
              wp->bucketCheck->setEnabled(true);
              checkName();
              relistWhenStale(*wp);
            });
    watcher->setFuture(QtConcurrent::run(
        [](const QString& token, const QString& account, const QString& jurisdiction) {
          QStringList names;
          quillbeck::CloudflareError error;
          quillbeck::listR2Buckets(token, account, &names, &error, jurisdiction);
          return names;
        },
        wp->token->text().trimmed(), wp->accountId, jurisdiction));
  });
  // click() does nothing on a disabled button, so a change during a listing is picked up by
  // relistWhenStale when that listing ends.
  connect(w.residency, &QComboBox::currentIndexChanged, &dialog, [wp] {
    if (!wp->details->isHidden()) wp->bucketCheck->click();
  });

  connect(w.copy, &QPushButton::clicked, &dialog, [wp] {
    QApplication::clipboard()->setText(wp->env->toPlainText());
    wp->copy->setText(QStringLiteral("Copied"));
  });
  connect(w.ownKeys, &QPushButton::clicked, &dialog, [wp] {
    // Only noted here. The form for entering keys opens after exec() has returned, so the two
    // dialogs do not stack.
    wp->enterOwnKeys = true;
    wp->dialog->accept();
  });

  connect(w.create, &QPushButton::clicked, &dialog, [this, wp] {
    // The server's new secret key and the admin token go to the server.
    if (!adminMaySendSecret()) return;
    // Everything the run needs is read from the widgets here, on the GUI thread. The pool thread
    // works on a copy and never reads the form.
    quillbeck::R2SetupOptions options;
    options.apiToken = wp->token->text().trimmed();
    options.accountId = wp->accountId;
    options.bucket = quillbeck::normalizeBucketName(wp->bucket->text());
    options.jurisdiction = wp->jurisdiction();
    options.singleToken = wp->oneKey->isChecked();
    options.serverWrite = false;
    options.serverUrl = adminServer;
    options.serverToken = page.adminTokenFor(adminServer);
    // Over the settings the tab read: a bucket another admin connected
    // meanwhile is not replaced.
    if (storageRead_.read && !storageRead_.configured) {
      // An empty version goes with storage that was read and found not configured. Without a
      // reading, or with a configured record that has no version, the field keeps its default.
      options.storageVersion = QString();
    } else if (storageRead_.read && !storageRead_.version.isEmpty()) {
      options.storageVersion = storageRead_.version;
    }

    // From here until showR2Result the progress page is shown, both buttons are disabled and the
    // dialog refuses to close.
    wp->pages->setCurrentIndex(1);
    wp->create->setEnabled(false);
    wp->cancel->setEnabled(false);
    wp->running = true;

    // Becomes null when the log widget is destroyed, so a progress line still queued after the
    // dialog is gone is dropped.
    const QPointer<QPlainTextEdit> log(wp->log);
    auto* watcher = new QFutureWatcher<R2Ran>(wp->dialog);
    connect(watcher, &QFutureWatcher<R2Ran>::finished, wp->dialog, [this, wp, watcher] {
      watcher->deleteLater();
      showR2Result(*wp, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([options, log] {
      R2Ran ran;
      ran.ok = quillbeck::runR2Setup(options, &ran.result, &ran.error, [log](const QString& line) {
        // The log is only looked at on its own thread, where it may be gone.
        QMetaObject::invokeMethod(
            qApp,
            [log, line] {
              if (log) log->appendPlainText(line);
            },
            Qt::QueuedConnection);
      });
      return ran;
    }));
  });

  w.pages->setCurrentIndex(0);
  dialog.exec();
  if (!w.enterOwnKeys) return;
  // The dialog is closed but not yet destroyed, so the residency box can still be read. The
  // endpoint reuses the account found by the token check, so the user need not look it up.
  const QString endpoint = quillbeck::r2Endpoint(w.accountId, w.jurisdiction());
  adminConnectStorage(QStringLiteral("r2"), endpoint, QStringLiteral("auto"));
}

void StorageTab::showR2Account(R2Wizard& w, const R2Checked& checked) {
  w.tokenCheck->setEnabled(true);
  w.tokenStatus->setTextFormat(Qt::RichText);
  if (!checked.ok) {
    w.tokenStatus->setText(adminErrorHtml(checked.error));
    return;
  }
  w.accountId = checked.accountId;
  w.buckets = checked.buckets;
  w.bucketsJurisdiction = checked.jurisdiction;
  // Falls back to the account id when the account has no name. The value is escaped because the
  // label shows rich text.
  w.tokenStatus->setText(
      QStringLiteral("Cloudflare account: <b>%1</b>")
          .arg((checked.accountName.isEmpty() ? checked.accountId : checked.accountName)
                   .toHtmlEscaped()));
  w.details->show();
  w.dialog->adjustSize();
  // A name already in the field survives a repeated token check; only an empty field gets a random
  // suggestion.
  if (w.bucket->text().isEmpty()) w.bucket->setText(quillbeck::randomBucketName());
  showR2BucketAvailability(w.bucket, w.availability, w.buckets, w.create);
  // Covers a residency that was changed while the token check was running.
  relistWhenStale(w);
}

// Runs on the GUI thread when the run ends. Success shows the CI key straight away; a failure
// first settles whether the server took the bucket, then goes to showR2Failure.
void StorageTab::showR2Result(R2Wizard& w, const R2Ran& ran) {
  // Cleared for both outcomes before anything else, otherwise the Close button would have no
  // effect.
  w.running = false;
  w.cancel->setText(QStringLiteral("Close"));
  w.cancel->setEnabled(true);
  // One wizard makes one run; another attempt means opening the wizard again.
  w.create->hide();
  const quillbeck::R2SetupResult& r = ran.result;
  if (ran.ok) {
    w.pages->setCurrentIndex(2);
    w.result->setText(
        QStringLiteral("<b>Build storage is connected.</b><br>Bucket <b>%1</b>.<br><br>This is "
                       "the <b>only</b> time CI's key is shown. Put it into your CI secrets now "
                       "- Quillbeck keeps no copy.")
            .arg(r.bucket.toHtmlEscaped()));
    w.env->setPlainText(quillbeck::r2EnvFileText(r));
    w.env->show();
    w.copy->show();
    refreshAdminStorage();
    return;
  }
  // A run that timed out while the server was taking the new bucket keeps
  // that bucket on purpose; then something was created after all. The
  // server is asked while the wizard is open.
  if (r.bucket.isEmpty()) {
    // With no bucket named in the result there is nothing to compare with the server's settings,
    // so the failure is shown without asking.
    showR2Failure(w, ran, false);
    return;
  }
  // The callback runs later, so it copies ran, which is a temporary of the caller. The wizard is
  // held only by pointer, so the callback must not run once the dialog is gone.
  R2Wizard* wizard = &w;
  page.adminCall(quillbeck::api::storage(), w.dialog, [this, wizard, ran](const AdminAnswer& got) {
    quillbeck::StorageRecord storage;
    QString error;
    const bool read =
        page.shows(got.server) && quillbeck::readAnswer(got, QString(), storage, error);
    // True only when the answer was read, storage is configured and the bucket names match. If the
    // run made "builds-a" and the server reports "builds-b", the result is false.
    showR2Failure(*wizard, ran, read && storage.configured && storage.bucket == ran.result.bucket);
  });
}

void StorageTab::showR2Failure(R2Wizard& w, const R2Ran& ran, bool serverUsesBucket) {
  const quillbeck::R2SetupResult& r = ran.result;
  w.pages->setCurrentIndex(2);
  // Decides the headline. With no leftovers but the bucket in use by the server, the text says
  // "Set-up failed" and asks for nothing to be deleted.
  const bool nothingLeft = r.leftovers.isEmpty() && !serverUsesBucket;
  QString text = (nothingLeft ? QStringLiteral("<b>Nothing was created.</b><br>%1")
                              : QStringLiteral("<b>Set-up failed.</b><br>%1"))
                     .arg(ran.error.toHtmlEscaped());
  if (r.permissionDenied) {
    // Each part has its arguments filled in before it is appended, so a percent sign in the error
    // text cannot be taken for a placeholder.
    text += QStringLiteral(
                "<br><br>That token may not create access keys. Either add <b>API Tokens "
                "&rarr; Edit</b> to it and try again, or create the bucket and its keys in "
                "Cloudflare yourself (%1) and enter them below.")
                .arg(guideLink(QStringLiteral("how"), QStringLiteral("r2-recipe")));
    w.ownKeys->show();
  }
  if (!r.leftovers.isEmpty()) {
    text += QStringLiteral(
                "<br><br>Could not undo everything - delete this by hand in Cloudflare: "
                "<b>%1</b>")
                .arg(r.leftovers.toHtmlEscaped());
  }
  w.result->setText(text);
  // The server's settings changed although the run failed, so the tab has to read them again.
  if (serverUsesBucket) refreshAdminStorage();
}
