/*
 * Helps the pages and dialogs show and read server addresses, follow channels and decide whether a
 * token may go out over plain http. Two paths share the consent record: confirmCredentialOver asks
 * in a modal box and keeps the answer, while releasedToken never stops to ask and yields an empty
 * token until a Yes is kept. An action the person started therefore runs the first before the
 * second. A join goes from matchJoinedServer, which gathers what the servers prove, to
 * askWhichAreTheSameServer, which has the person settle the entries left in doubt.
 */
#include "common/server_helpers.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QUrl>

#include "common/client_context.h"
#include "common/page.h"
#include "common/plain_http_questions.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/same_server.h"
#include "shell/sync_scheduler.h"

QString displayServerUrl(const QString& url) {
  QString text = url;
  text.remove(QStringLiteral("https://"));
  text.remove(QStringLiteral("http://"));
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

QStringList serverPickerLines(const QStringList& urls) {
  QStringList shown;
  // All short forms are built first, because the count below needs the whole list to find a clash
  // with a later address.
  for (const QString& url : urls) shown << displayServerUrl(url);
  QStringList lines;
  for (qsizetype i = 0; i < urls.size(); ++i) {
    QString line = shown[i];
    if (shown.count(shown[i]) > 1) {
      line = urls[i];
      while (line.endsWith(QLatin1Char('/'))) line.chop(1);
    }
    lines << line;
  }
  return lines;
}

TypedServerUrl typedServerUrl(const QString& text) {
  TypedServerUrl typed;
  typed.url = text.trimmed();
  while (typed.url.endsWith(QLatin1Char('/'))) typed.url.chop(1);
  typed.valid = typed.url.startsWith(QStringLiteral("http://")) ||
                typed.url.startsWith(QStringLiteral("https://"));
  return typed;
}

QString defaultBuildsRoot() { return quillbeck::defaultInstallRoot(); }

QString absoluteInstallRoot(const QString& typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return defaultBuildsRoot();
  return QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(text)).absoluteFilePath());
}

bool isFollowableChannel(const QString& channel) {
  return !channel.isEmpty() && !channel.contains(QLatin1Char('/')) &&
         !channel.contains(QLatin1Char('\\')) && channel != QLatin1String(".") &&
         channel != QLatin1String("..");
}

QString followChannel(const ClientContext& ctx, const QString& server, const QString& channel,
                      QString* error, Page* page) {
  if (!isFollowableChannel(channel)) {
    if (error) *error = QStringLiteral("its name cannot be a folder name");
    return {};
  }
  QString name;
  // Runs inside the store's update, so the token is taken from the same configuration the
  // subscription is added to. Returning false leaves the file unwritten.
  const auto add = [&](quillbeck::Config& config) {
    quillbeck::Subscription sub;
    sub.server = server;
    sub.channel = channel;
    sub.token = serverToken(config, server);
    quillbeck::Subscription added;
    QString why;
    if (!quillbeck::addSubscription(config, sub, why, &added)) {
      if (error) *error = why;
      return false;
    }
    name = added.name;
    return true;
  };
  const bool stored =
      page ? page->updateConfig(*ctx.config, add, error) : ctx.config->update(add, error);
  // A refused addSubscription is not a failure of the store: the update can still report success.
  // The name, set only after a successful add, tells the two apart.
  if (!stored || name.isEmpty()) return {};
  if (ctx.scheduler) {
    // The reload comes first so that the scheduler knows the new subscription by the time its sync
    // is queued under that name.
    ctx.scheduler->reload();
    ctx.scheduler->enqueue(name, false);
  }
  return name;
}

quillbeck::ApiClient boundedApi(const ClientContext& ctx, int timeoutMs) {
  // Works on a copy, so the shared client keeps its own time-outs for every other request.
  quillbeck::ApiClient client = *ctx.api;
  client.options.noDataTimeoutMs = timeoutMs;
  // The no-data limit alone would let a server that keeps trickling bytes hold the caller longer;
  // the deadline caps the whole request.
  client.options.deadlineMs = timeoutMs;
  return client;
}

bool serverHasToken(const quillbeck::Config& config, const QString& url) {
  return !serverToken(config, url).isEmpty();
}

QString serverToken(const quillbeck::Config& config, const QString& url) {
  const quillbeck::ServerEntry* entry = config.findServer(url);
  return entry ? entry->token : QString();
}

QString subscriptionNameFor(const quillbeck::Config& config, const QString& server,
                            const QString& channel) {
  for (const quillbeck::Subscription& sub : config.subscriptions) {
    // The server goes through sameServer rather than a text comparison, but the channel must match
    // exactly, including case.
    if (quillbeck::sameServer(sub.server, server) && sub.channel == channel) return sub.name;
  }
  return {};
}

namespace {

// Earlier releases kept a Yes in the desktop settings, one key per server;
// it becomes the shared record's Yes the first time the server is looked at.
PlainHttpAnswer keptAnswer(const quillbeck::PlainHttpConsent& consent, const QString& url) {
  const PlainHttpAnswer answer = consent.answer(url);
  // A recorded answer, No included, wins over a Yes in the old settings.
  if (answer != PlainHttpAnswer::None) return answer;
  QSettings settings;
  // Percent-encoding turns each "/" of the address into "%2F"; QSettings would otherwise read the
  // slashes as nested groups.
  const QString key =
      QStringLiteral("security/plain_http_") +
      QString::fromLatin1(QUrl::toPercentEncoding(quillbeck::normalizedServer(url)));
  if (!settings.value(key).toBool()) return answer;
  // The old key goes only once the record holds the Yes. If recording fails it stays, this call
  // still answers Yes, and the next look tries the move again.
  if (consent.record(url, PlainHttpAnswer::Yes)) settings.remove(key);
  return PlainHttpAnswer::Yes;
}

bool askPlainHttp(QWidget* parent, const QString& url) {
  const QString proxy = quillbeck::plainHttpProxy(url);
  const QString reached = proxy.isEmpty()
                              ? QStringLiteral("over plain http")
                              : QStringLiteral("over plain http through the proxy %1").arg(proxy);
  // No is the default button, and whatever result is not Yes counts as a refusal.
  return QMessageBox::warning(
             parent, QStringLiteral("Unencrypted connection"),
             QStringLiteral("%1 is reached %2. Your token or invite code would "
                            "travel unencrypted and could be read on the way.\n\nSend it anyway?")
                 .arg(displayServerUrl(url), reached),
             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace

PlainHttpAnswer plainHttpAnswer(const QString& url) {
  // Addresses that need no consent return before the record or the old settings are read. For the
  // rest the result can also be None, meaning nobody has answered yet.
  if (!quillbeck::needsPlainHttpConsent(url)) return PlainHttpAnswer::Yes;
  return keptAnswer(quillbeck::PlainHttpConsent(), url);
}

bool confirmCredentialOver(QWidget* parent, const QString& url) {
  // Only a Yes skips the box. None and No both ask, which is how a person can later take back a
  // No.
  if (plainHttpAnswer(url) == PlainHttpAnswer::Yes) return true;
  const quillbeck::PlainHttpConsent consent;
  // Each answer is kept: a No holds back every sender of the server's token
  // (syncs, reconcile, the pages' requests) until a later Yes.
  const bool allowed = askPlainHttp(parent, url);
  QString why;
  const bool kept = consent.record(url, allowed ? PlainHttpAnswer::Yes : PlainHttpAnswer::No, &why);
  // Called whether or not the record could be written: a question waiting in the tray or on the
  // Servers page about this server ends here, since the person has just answered it.
  PlainHttpQuestions::instance()->settled(url, allowed);
  if (allowed) return true;
  // Requests that carry no token (public reads) may still go to the server:
  // what was held back is the token.
  QString text = QStringLiteral(
                     "Your token or invite code was not sent to %1: you chose not to send it "
                     "over plain http. Use the server's https:// address, or answer Yes the next "
                     "time you are asked.")
                     .arg(displayServerUrl(url));
  // A No that could not be kept holds back only this action: say so.
  if (!kept && !consent.readable()) {
    // The record that cannot be read holds back every plain-http token.
    text += QStringLiteral(
                "\n\nYour answer could not be kept (%1). Until that file can be read, no "
                "server's token is sent over plain http.")
                .arg(why);
  } else if (!kept) {
    text += QStringLiteral(
                "\n\nYour answer could not be kept (%1), so the client's own syncs "
                "may still send the token.")
                .arg(why);
  }
  QMessageBox::information(parent, QStringLiteral("Unencrypted connection"), text);
  return false;
}

quillbeck::SendableToken releasedToken(const QString& url, const QString& token) {
  // An earlier release's Yes in the desktop settings counts as the record's.
  if (quillbeck::needsPlainHttpConsent(url)) plainHttpAnswer(url);
  // A server nobody was asked about gets nothing yet: the question waits for
  // the person (tray, Servers page) and the request goes without the token.
  return quillbeck::PlainHttpConsent()
      .release(url, token, PlainHttpQuestions::backgroundAsker())
      .value_or(quillbeck::SendableToken());
}

quillbeck::SendableToken sendableToken(const quillbeck::Config& config, const QString& url) {
  return releasedToken(url, serverToken(config, url));
}

bool isLocalServerUrl(const QString& url) {
  // An unset "localserver/url" reads as an empty string, so without this check an empty address
  // would pass for the local test server.
  if (url.isEmpty()) return false;
  return QSettings().value(QStringLiteral("localserver/url")).toString() == url;
}

QFormLayout* serverDialogForm(QDialog* dialog) {
  auto* form = new QFormLayout(dialog);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setContentsMargins(20, 20, 20, 20);
  form->setSpacing(12);
  return form;
}

QDialogButtonBox* dialogButtons(QDialog* dialog, const QString& okText) {
  // Made without a parent: the caller has to add the box to the dialog's layout, which then takes
  // ownership.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  if (!okText.isEmpty()) buttons->button(QDialogButtonBox::Ok)->setText(okText);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// Hands back two things: the row to place in the form, and through edit the field the caller reads
// later. The row has no parent until it is added to a layout.
QWidget* installRootField(QWidget* dialog, const QString& pickerTitle, QLineEdit*& edit) {
  auto* box = new QWidget;
  box->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  edit = new QLineEdit;
  edit->setObjectName(QStringLiteral("installRoot"));
  edit->setPlaceholderText(defaultBuildsRoot());
  auto* browse = new QPushButton(QStringLiteral("Browse…"));
  layout->addWidget(edit, 1);
  layout->addWidget(browse);
  QLineEdit* field = edit;
  // With the dialog as context object, the connection ends when the dialog is destroyed, so the
  // captured pointer to it is not used afterwards.
  QObject::connect(browse, &QPushButton::clicked, dialog, [dialog, field, pickerTitle] {
    pickDownloadFolder(dialog, field, pickerTitle);
  });
  return box;
}

void pickDownloadFolder(QWidget* parent, QLineEdit* edit, const QString& title) {
  const QString typed = edit->text().trimmed();
  const QString folder = QFileDialog::getExistingDirectory(
      parent, title, typed.isEmpty() ? defaultBuildsRoot() : typed, QFileDialog::ShowDirsOnly);
  // A cancelled picker returns an empty string and the typed text stays. The folder is written
  // with native separators, which absoluteInstallRoot converts back.
  if (!folder.isEmpty()) edit->setText(QDir::toNativeSeparators(folder));
}

quillbeck::ServerMatch matchJoinedServer(const ClientContext& ctx, const QString& url,
                                         const QStringList& channels) {
  // A server that never answers holds the join no longer than this.
  constexpr int kIdentityWaitMs = 10000;
  // The bound applies through a copy of the client, and the configuration is read afresh here, so
  // servers added since the page was built are compared too.
  return quillbeck::matchServer(boundedApi(ctx, kIdentityWaitMs), ctx.config->read(), url,
                                channels);
}

QString sameServerQuestion(const QString& joined, const quillbeck::LookAlike& like) {
  // The four texts go in with one arg call, so a "%1" inside an address or a reason is not taken
  // for a placeholder, as it could be with chained calls.
  return QStringLiteral(
             "Is %1 the server this machine follows as %2?\n\nThis machine cannot tell: %3.\n\n"
             "The subscriptions of %2 (%4) follow channels of the same names. Yes moves them to "
             "%1, with its new token; No keeps them apart, and %1's channels are installed again "
             "beside them. Say Yes only if you know that both addresses reach one server.")
      .arg(displayServerUrl(joined), displayServerUrl(like.server), like.why,
           like.subscriptions.join(QStringLiteral(", ")));
}

// Shows one modal box per look-alike, and none when the list is empty. The answers only end up in
// match; nothing in the configuration is changed here.
void askWhichAreTheSameServer(QWidget* parent, const QString& title,
                              quillbeck::ServerMatch& match) {
  for (const quillbeck::LookAlike& like : match.lookAlikes) {
    const auto choice = QMessageBox::question(parent, title, sameServerQuestion(match.joined, like),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (choice == QMessageBox::Yes) match.confirmedSame.append(like.server);
  }
  // Cleared after the loop, which still walks the list. An entry answered No is dropped without a
  // trace in confirmedSame, so it counts as a separate server.
  match.lookAlikes.clear();
}
