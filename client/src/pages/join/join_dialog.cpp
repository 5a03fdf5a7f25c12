// Joining a server with an invite: the "Join a server" dialog, the sign-on
// probe while the address is typed, the redemption of the code and the
// "quillbeck://join" links that open the dialog prefilled.
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <memory>

#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "pages/join/invite_text.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "quillbeck/requests.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

namespace {

constexpr int kProbeDebounceMs = 600;
constexpr int kProbeTimeoutMs = 8000;

// What the dialog hands to the redemption or the sign-in.
struct JoinForm {
  QString server;
  QString code;
  QString installRoot;
  QString machine;
};

}  // namespace

void MainWindow::openJoinDialog() { joinServer(QString(), QString()); }
void MainWindow::openJoinDialogForAdminServer() { joinServer(adminView()->adminServer, QString()); }

void MainWindow::joinServer(const QString& server, const QString& code) {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Join a server"));
  dialog.setMinimumWidth(560);
  QFormLayout* form = serverDialogForm(&dialog);
  auto* intro = new QLabel(
      QStringLiteral("Paste the invite you were sent. This connects this machine to the server "
                     "and starts following the builds you've been given access to."));
  intro->setWordWrap(true);
  form->addRow(intro);
  auto* serverEdit = new QLineEdit;
  serverEdit->setObjectName(QStringLiteral("serverUrl"));
  serverEdit->setPlaceholderText(
      QStringLiteral("https://builds.example.com  (or paste the whole line from your mail)"));
  form->addRow(QStringLiteral("Server URL"), serverEdit);
  auto* codeEdit = new QLineEdit;
  codeEdit->setObjectName(QStringLiteral("inviteCode"));
  codeEdit->setPlaceholderText(QStringLiteral("the invite code from your invitation"));
  form->addRow(QStringLiteral("Invite code"), codeEdit);
  auto* checking = new QLabel(QStringLiteral("Checking the server…"));
  checking->setStyleSheet(QStringLiteral("color:#8fa3bf;"));
  checking->hide();
  form->addRow(checking);
  auto* ssoHint = new QLabel(
      QStringLiteral("<b>This server uses single sign-on.</b> Sign in with your organisation "
                     "account (your browser opens the company sign-in) - or, if you were sent an "
                     "invite, enter its code above and Join."));
  ssoHint->setTextFormat(Qt::RichText);
  ssoHint->setWordWrap(true);
  ssoHint->hide();
  form->addRow(ssoHint);
  auto* ssoButton = new QPushButton(QStringLiteral("Sign in with your organisation…"));
  ssoButton->hide();
  form->addRow(ssoButton);
  QLineEdit* rootEdit = nullptr;
  form->addRow(QStringLiteral("Install location"),
               installRootField(&dialog, QStringLiteral("Choose where builds download"), rootEdit));
  auto* machineEdit = new QLineEdit(QHostInfo::localHostName());
  machineEdit->setObjectName(QStringLiteral("machineName"));
  form->addRow(QStringLiteral("This machine's name"), machineEdit);
  QDialogButtonBox* buttons = dialogButtons(&dialog, QStringLiteral("Join"));
  QPushButton* joinButton = buttons->button(QDialogButtonBox::Ok);
  form->addRow(buttons);

  QTimer debounce(&dialog);
  debounce.setSingleShot(true);
  debounce.setInterval(kProbeDebounceMs);
  // Shared with every probe still out, so that a late reply can tell that
  // the address changed after it was sent.
  auto generation = std::make_shared<int>(0);
  auto settle = [=](bool sso) {
    ssoHint->setVisible(sso);
    ssoButton->setVisible(sso);
    codeEdit->setEnabled(true);
    joinButton->setEnabled(true);
    checking->hide();
  };

  connect(serverEdit, &QLineEdit::textChanged, &dialog, [=, &debounce] {
    ++*generation;
    codeEdit->setEnabled(false);
    joinButton->setEnabled(false);
    checking->show();
    debounce.start();
  });
  connect(serverEdit, &QLineEdit::textChanged, &dialog,
          [serverEdit, codeEdit](const QString& text) {
            InviteParts parts;
            if (!splitInviteText(text, parts)) return;
            serverEdit->setText(parts.server);
            codeEdit->setText(parts.code);
          });
  connect(&debounce, &QTimer::timeout, &dialog, [=, &dialog, this] {
    const TypedServerUrl typed = typedServerUrl(serverEdit->text());
    if (!typed.valid) {
      settle(false);
      return;
    }
    const int sent = *generation;
    QNetworkRequest request(quillbeck::apiUrl(typed.url, QStringLiteral("/api/sso/status")));
    request.setTransferTimeout(kProbeTimeoutMs);
    QNetworkReply* reply = network.get(request);
    connect(reply, &QNetworkReply::finished, &dialog, [=] {
      reply->deleteLater();
      if (*generation != sent) return;
      settle(reply->error() == QNetworkReply::NoError && QJsonDocument::fromJson(reply->readAll())
                                                             .object()
                                                             .value(QStringLiteral("enabled"))
                                                             .toBool(false));
    });
  });
  connect(ssoButton, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(2); });

  if (!server.isEmpty()) {
    serverEdit->setText(server);
    codeEdit->setText(code);
  }
  const int result = dialog.exec();
  if (result == 2) {
    signInWithOrganisation(serverEdit->text().trimmed(), rootEdit->text().trimmed());
    return;
  }
  if (result != QDialog::Accepted) return;

  const TypedServerUrl typed = typedServerUrl(serverEdit->text());
  if (!typed.valid) {
    QMessageBox::warning(this, QStringLiteral("Join a server"),
                         QStringLiteral("Enter a server URL starting with http:// or https://"));
    return;
  }
  const QString url = typed.url;
  const QString inviteCode = codeEdit->text().trimmed();
  if (inviteCode.isEmpty()) {
    QMessageBox::warning(this, QStringLiteral("Join a server"),
                         QStringLiteral("Enter your invite code."));
    return;
  }
  const QString root =
      rootEdit->text().trimmed().isEmpty() ? defaultBuildsRoot() : rootEdit->text().trimmed();
  const QString machine = machineEdit->text().trimmed().isEmpty() ? QStringLiteral("device")
                                                                  : machineEdit->text().trimmed();
  if (!allowCredentialOver(this, url)) return;

  QUrl redeemUrl = quillbeck::apiUrl(url, QStringLiteral("/api/invites/redeem"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("code"),
                     QString::fromLatin1(QUrl::toPercentEncoding(inviteCode)));
  query.addQueryItem(QStringLiteral("machine"),
                     QString::fromLatin1(QUrl::toPercentEncoding(machine)));
  redeemUrl.setQuery(query);
  QNetworkRequest request(redeemUrl);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
  QNetworkReply* reply = network.post(request, QByteArray());
  waitForReply(reply);
  reply->deleteLater();
  const int status = replyStatus(reply);
  const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
  if (reply->error() != QNetworkReply::NoError) {
    const QString error = answer.value(QStringLiteral("error")).toString();
    QMessageBox::warning(
        this, QStringLiteral("Join a server"),
        error.isEmpty()
            ? QStringLiteral("Could not join (HTTP %1). Check the server URL and code.").arg(status)
            : error);
    return;
  }
  const QString token = answer.value(QStringLiteral("token")).toString();
  const QString user = answer.value(QStringLiteral("user")).toString();
  const QString role = answer.value(QStringLiteral("role")).toString();
  QStringList channels;
  for (const QJsonValue& v : answer.value(QStringLiteral("channels")).toArray()) {
    channels << v.toString();
  }

  QJsonObject config = quillbeck::loadConfig();
  quillbeck::upsertServer(config, url, token, QFileInfo(root).absoluteFilePath());
  if (config.value(QStringLiteral("server")).toString().isEmpty()) {
    config[QStringLiteral("server")] = url;
  }
  if (!quillbeck::saveConfig(config)) {
    QMessageBox::warning(
        this, QStringLiteral("Join a server"),
        QStringLiteral("Joined, but the config could not be saved. Save your token: %1")
            .arg(token));
    return;
  }
  reconciler->start();
  scheduler->reload();
  refreshServerList();
  refreshSubscriptionList();

  QString text = QStringLiteral("Joined %1 as %2.\n\n").arg(displayServerUrl(url), user);
  if (role == QStringLiteral("admin") && channels.isEmpty()) {
    text += QStringLiteral(
        "You are an admin here. Next: connect your storage bucket under Admin > "
        "Storage, create a channel, and push a build.");
  } else if (channels.isEmpty()) {
    text += QStringLiteral(
        "No channels assigned yet — your subscriptions will appear "
        "automatically once your groups get builds.");
  } else {
    text += QStringLiteral(
                "Following: %1.\nBuilds download in the background — watch the "
                "Subscriptions tab.")
                .arg(channels.join(QStringLiteral(", ")));
  }
  QMessageBox::information(this, QStringLiteral("Joined"), text);

  if (role == QStringLiteral("admin")) {
    openAdminOn(url);
  } else if (channels.isEmpty()) {
    navList->setCurrentRow(3);
    selectServer(url);
  } else {
    navList->setCurrentRow(2);
  }
}

void MainWindow::handleAppLink(const QString& link) {
  const QUrl url(link.trimmed(), QUrl::TolerantMode);
  if (url.scheme() != QStringLiteral("quillbeck")) return;
  bringToFront();
  if (url.host() != QStringLiteral("join")) return;
  // The link only fills the dialog in: nothing is sent or stored until the
  // person at the machine presses Join.
  const QUrlQuery query(url);
  joinServer(query.queryItemValue(QStringLiteral("server"), QUrl::FullyDecoded),
             query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded));
}
