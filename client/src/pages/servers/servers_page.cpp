/*
 * Builds the page of configured servers and keeps its list, detail panel and channel browser in
 * step with the config. The frame is built once in the constructor; the url stored in a row's
 * Qt::UserRole is the key with which the toolbar actions reach their methods. refreshServerList
 * turns the config into rows, and the row change this causes rebuilds the panel. Status words and
 * tips live in maps keyed by url, so they survive a rebuild of the list. A join or an organisation
 * sign-in ends in the same sequence: start a reconcile walk, reload the scheduler, refresh the
 * list, report the result and request the page to show next.
 */
#include "pages/servers/servers_page.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "common/plain_http_questions.h"
#include "common/server_helpers.h"
#include "local/local_server.h"
#include "pages/join/join_dialog.h"
#include "pages/servers/server_status.h"
#include "pages/signin/organisation_signin.h"
#include "pages/subscriptions/subscription_ops.h"
#include "pages/wizard/add_subscription_wizard.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/flow_tool_bar.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

// A scroll area whose content has the page margins; the layout of the
// content is handed back.
QScrollArea* detailPage(QVBoxLayout*& layout) {
  // The area has no parent here; the stack it is added to becomes its owner. The layout goes out
  // by reference because the page refills it later while the area stays.
  auto* area = new QScrollArea;
  // Lets the content follow the width of the view, which the wrapping labels in it need.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  layout = new QVBoxLayout(content);
  layout->setContentsMargins(24, 22, 24, 22);
  layout->setSpacing(10);
  area->setWidget(content);
  return area;
}

// The three stacks belong together: index 0 is the server list view, index 1 the channel browser.
// Switching just one would, for example, show the browser's toolbar over the server list.
void setListMode(QStackedWidget* header, QStackedWidget* list, QStackedWidget* detail) {
  header->setCurrentIndex(0);
  list->setCurrentIndex(0);
  detail->setCurrentIndex(0);
}

// A folder for rich text that may wrap after each separator, and inside a
// long name: a long path without blanks would otherwise widen the panel
// past its view.
QString breakableFolder(const QString& folder) {
  constexpr int kLongestPiece = 20;
  const QString zeroWidthSpace = QStringLiteral("&#8203;");
  const QChar separator = QDir::separator();
  QStringList names;
  for (const QString& name : QDir::toNativeSeparators(folder).split(separator)) {
    QStringList pieces;
    // The name is cut first and each piece escaped afterwards; the other way round a cut could
    // fall inside an entity such as &amp;. A name of 45 characters gives pieces of 20, 20 and 5.
    for (qsizetype at = 0; at < name.size(); at += kLongestPiece)
      pieces << name.mid(at, kLongestPiece).toHtmlEscaped();
    // An empty name adds an empty entry, so the leading separator of an absolute path like
    // "/home/builds" is still there after the join.
    names << pieces.join(zeroWidthSpace);
  }
  return names.join(QString(separator) + zeroWidthSpace);
}

// The local test server's button text and tooltip for its current state.
void showLocalServerState(QPushButton* button, bool running) {
  if (running) {
    // The port comes from the settings, with 8099 as the fallback when none is stored.
    button->setText(QStringLiteral("Local server: 127.0.0.1:%1")
                        .arg(QSettings().value(QStringLiteral("localserver/port"), 8099).toInt()));
    button->setToolTip(
        QStringLiteral("Running — click to open its data folder; use ▾ to stop or for more "
                       "actions."));
  } else {
    button->setText(QStringLiteral("Run a local server…"));
    button->setToolTip(
        QStringLiteral("Start a local quillbeckd for testing — no admin, no install."));
  }
}

}  // namespace

// build() runs first because the slots connected below work on the widgets it creates.
ServersPage::ServersPage(const ClientContext& context, LocalServer* server, QWidget* parent)
    : Page(parent), ctx(context), localServer(server) {
  build();
  connect(this, &ServersPage::subscriptionsChanged, this, &Page::changed);
  // The page can be made without a scheduler; it then gets none of these signals, and
  // showReconcileProblem leaves its line alone.
  if (ctx.scheduler) {
    connect(ctx.scheduler, &SyncScheduler::reconcileProblemsChanged, this,
            &ServersPage::showReconcileProblem);
    // A server that answered the client is reachable: a red dot an earlier
    // ping left goes without another ping. One whose walk got through takes
    // its token too.
    connect(ctx.scheduler, &SyncScheduler::serverReached, this,
            [this](const QString& server) { showAnswered(server, false); });
    connect(ctx.scheduler, &SyncScheduler::serverAnswered, this,
            [this](const QString& server) { showAnswered(server, true); });
    // A server that refused the token answers all the same: it needs
    // another token or sign-in, and the dot says which.
    connect(ctx.scheduler, &SyncScheduler::serverRefusedToken, this, [this](const QString& server) {
      // The refusal is remembered even if no status is recorded for the server yet. A later ping
      // gets a good answer without a token, and this entry is what keeps the dot amber then.
      refusedServers_.insert(quillbeck::normalizedServer(server));
      for (auto it = serverStatus.cbegin(); it != serverStatus.cend(); ++it) {
        // The signal may spell the server differently from the row, so keys are matched with
        // sameServer, and the row's own key is passed on.
        if (!quillbeck::sameServer(it.key(), server)) continue;
        showNeeds(it.key(), true);
        return;
      }
    });
  }
}

void ServersPage::shown() {
  // An answer kept another way (the command-line client) ends the question.
  PlainHttpQuestions::instance()->lookAgain();
  // The rows have to exist before pingAllServers, which takes its urls from them.
  refreshServerList();
  // Pinging all servers happens once per page object. Later visits show the statuses kept in the
  // maps, which refreshServerList has just put back on the rows.
  if (pinged_) return;
  pinged_ = true;
  pingAllServers();
}

void ServersPage::updateLocalServerButton() {
  // build() calls this as well, right after it has created the button.
  if (!localServerButton) return;
  showLocalServerState(localServerButton, localServer->isRunning());
  // While a start waits for the new server, the button says so and waits too.
  const bool starting = localServer->isStarting();
  // Comes after showLocalServerState, which has just set the text for a server that is running or
  // not; the other order would lose this text.
  if (starting) localServerButton->setText(QStringLiteral("Starting the local server…"));
  localServerButton->setEnabled(!starting);
}

QWidget* ServersPage::buildPlainHttpRow() {
  plainHttpRow = new QFrame;
  plainHttpRow->setObjectName(QStringLiteral("plainHttpQuestion"));
  static_cast<QFrame*>(plainHttpRow)->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QHBoxLayout(plainHttpRow);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->setSpacing(8);
  plainHttpText = new QLabel;
  plainHttpText->setObjectName(QStringLiteral("plainHttpQuestionText"));
  plainHttpText->setWordWrap(true);
  // The text contains a server address, which must not be read as markup.
  plainHttpText->setTextFormat(Qt::PlainText);
  layout->addWidget(plainHttpText, 1);
  auto* yes = new QPushButton(QStringLiteral("Yes"));
  yes->setObjectName(QStringLiteral("plainHttpYes"));
  auto* no = new QPushButton(QStringLiteral("No"));
  no->setObjectName(QStringLiteral("plainHttpNo"));
  layout->addWidget(yes, 0);
  layout->addWidget(no, 0);
  connect(yes, &QPushButton::clicked, this, [this] { answerPlainHttp(true); });
  connect(no, &QPushButton::clicked, this, [this] { answerPlainHttp(false); });
  PlainHttpQuestions* questions = PlainHttpQuestions::instance();
  connect(questions, &PlainHttpQuestions::raised, this, &ServersPage::showPlainHttpQuestion);
  connect(questions, &PlainHttpQuestions::answered, this, &ServersPage::showPlainHttpQuestion);
  // A question may have been raised before this page was connected to the signal, so the current
  // state is asked for once here.
  showPlainHttpQuestion();
  return plainHttpRow;
}

// Serves both signals, raised and answered, by looking at the waiting list anew. With two servers
// waiting, the first is shown; once it is answered and gone from the list, the second takes its
// place, and after that the row hides.
void ServersPage::showPlainHttpQuestion() {
  const QStringList waiting = PlainHttpQuestions::instance()->waiting();
  // The server is kept together with the displayed text, so that Yes and No answer the question
  // the person has read, not whichever comes first at the click.
  plainHttpServer_ = waiting.isEmpty() ? QString() : waiting.first();
  if (plainHttpServer_.isEmpty()) {
    plainHttpRow->hide();
    return;
  }
  plainHttpText->setText(plainHttpQuestionText(plainHttpServer_));
  plainHttpRow->show();
}

void ServersPage::answerPlainHttp(bool yes) {
  if (plainHttpServer_.isEmpty()) return;
  answerPlainHttpQuestion(this, plainHttpServer_, yes);
}

// Creates the widgets and then connects them. The order of the addWidget calls on the stacks fixes
// their page numbers, which setListMode, refreshServerList and setTokenDialog use as plain
// indexes.
void ServersPage::build() {
  auto* pageLayout = new QVBoxLayout(this);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->setSpacing(0);
  pageLayout->addWidget(buildPlainHttpRow(), 0);
  serversStack = new QStackedWidget;
  serversStack->setObjectName(QStringLiteral("serversStack"));
  pageLayout->addWidget(serversStack, 1);

  auto* content = new QWidget;
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);
  serversHeaderStack = new CurrentPageStack;
  serversHeaderStack->setObjectName(QStringLiteral("serversHeaderStack"));
  serversHeaderStack->setMinimumHeight(48);
  contentLayout->addWidget(serversHeaderStack, 0);
  auto* body = new QWidget;
  contentLayout->addWidget(body, 1);

  // The server toolbar.
  auto* toolbar = new FlowToolBar;
  auto* localBox = new QWidget;
  // Same width as the list column further down, so the actions to the right of this box start
  // where the detail pane starts. The gap in the browser toolbar has this width for the same
  // reason.
  localBox->setFixedWidth(270);
  auto* localLayout = new QHBoxLayout(localBox);
  localLayout->setContentsMargins(0, 0, 0, 0);
  localLayout->setSpacing(4);
  localServerButton = new QPushButton(QStringLiteral("Run a local server…"));
  localServerButton->setObjectName(QStringLiteral("localServerButton"));
  localServerButton->setToolTip(
      QStringLiteral("Start a local quillbeckd for testing — no admin, no install."));
  localServerMenuButton = new QToolButton;
  localServerMenuButton->setText(QStringLiteral("▾"));
  localServerMenuButton->setPopupMode(QToolButton::InstantPopup);
  // The button's text already is an arrow, so the style's own menu arrow is hidden.
  localServerMenuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;}"));
  localServerMenuButton->setToolTip(QStringLiteral("Local server actions"));
  localServerMenuButton->setMenu(new QMenu(this));
  localLayout->addWidget(localServerButton);
  localLayout->addWidget(localServerMenuButton);
  localLayout->addStretch();
  updateLocalServerButton();
  connect(localServerButton, &QPushButton::clicked, this, [this] {
    if (localServer->isRunning()) {
      localServer->openDataFolder();
    } else {
      localServer->runDialog();
    }
  });
  // The menu is created empty and filled each time it is about to open, so its entries fit the
  // state of the local server at that moment.
  connect(localServerMenuButton->menu(), &QMenu::aboutToShow, this,
          [this] { localServer->showMenu(localServerMenuButton->menu()); });
  toolbar->addWidget(localBox);
  browseChannelsAction = toolbar->addAction(QStringLiteral("Browse channels"));
  pingAction = toolbar->addAction(QStringLiteral("Ping"));
  setTokenAction = toolbar->addAction(QStringLiteral("Set token"));
  openFolderAction = toolbar->addAction(QStringLiteral("Open folder"));
  changeInstallRootAction = toolbar->addAction(QStringLiteral("Change install root"));
  removeServerAction = toolbar->addAction(QStringLiteral("Remove server"));
  // Becomes index 0 of the header stack, the toolbar of list mode; the browser toolbar added later
  // is index 1.
  serversHeaderStack->addWidget(toolbar);

  // The channel-browser toolbar.
  auto* browserBar = new FlowToolBar;
  auto* gap = new QWidget;
  gap->setFixedWidth(270);
  browserBar->addWidget(gap);
  QAction* back = browserBar->addAction(QStringLiteral("‹ Back"));
  // The title takes the row's spare width and elides to it: the bar keeps
  // one row whatever channel is shown.
  browserTitleLabel = new ElidedLabel;
  browserTitleLabel->setObjectName(QStringLiteral("browserTitle"));
  browserTitleLabel->setStyleSheet(QStringLiteral("font-weight:600;padding-left:10px;"));
  browserBar->addWidget(browserTitleLabel);
  QAction* refresh = browserBar->addAction(QStringLiteral("Refresh"));
  serversHeaderStack->addWidget(browserBar);

  auto* bodyLayout = new QHBoxLayout(body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  bodyLayout->setSpacing(0);
  serversListStack = new QStackedWidget;
  serversListStack->setObjectName(QStringLiteral("serversListStack"));
  serversListStack->setFixedWidth(270);
  serversDetailStack = new QStackedWidget;
  serversDetailStack->setObjectName(QStringLiteral("serversDetailStack"));
  bodyLayout->addWidget(serversListStack, 0);
  bodyLayout->addWidget(serversDetailStack, 1);

  auto* listColumn = new QWidget;
  listColumn->setObjectName(QStringLiteral("listColumn"));
  auto* listLayout = new QVBoxLayout(listColumn);
  listLayout->setContentsMargins(0, 0, 0, 0);
  serverList = new QListWidget;
  serverList->setObjectName(QStringLiteral("serverList"));
  // setItemDelegate does not take ownership, so the list is made the delegate's parent and deletes
  // it.
  serverList->setItemDelegate(new ServerStatusDelegate(serverList));
  listLayout->addWidget(serverList, 1);
  auto* listButtons = new QHBoxLayout;
  listButtons->setContentsMargins(0, 2, 0, 6);
  listButtons->setSpacing(6);
  auto* addButton = new QPushButton(QStringLiteral("+ Add server"));
  auto* joinButton = new QPushButton(QStringLiteral("Join with invite…"));
  joinButton->setToolTip(QStringLiteral("Redeem an invite you were sent"));
  listButtons->addWidget(addButton, 1);
  listButtons->addWidget(joinButton, 1);
  listLayout->addLayout(listButtons);
  serversListStack->addWidget(listColumn);

  channelColumn = new QWidget;
  channelColumn->setObjectName(QStringLiteral("listColumn"));
  auto* channelLayout = new QVBoxLayout(channelColumn);
  channelLayout->setContentsMargins(0, 0, 0, 0);
  channelList = new QListWidget;
  channelList->setObjectName(QStringLiteral("channelList"));
  channelList->setItemDelegate(new RightNoteDelegate(channelList));
  // Long channel names are elided in the middle (the whole name is the
  // row's tool tip) instead of scrolling the list sideways.
  channelList->setTextElideMode(Qt::ElideMiddle);
  channelList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  channelLayout->addWidget(channelList, 1);
  serversListStack->addWidget(channelColumn);

  // detailPage hands the inner layouts to the two members: refreshServerPanel fills the first one.
  // The server panel must stay index 0 and the channel page index 1.
  serversDetailStack->addWidget(detailPage(serverPanelLayout));
  serversDetailStack->addWidget(detailPage(channelPageLayout));
  serversStack->addWidget(content);

  QPushButton* emptyAdd = makeAccentButton(QStringLiteral("+  Add server"));
  // Index 1 of the outer stack, which refreshServerList switches to when the config has no
  // servers. It replaces the toolbar, list and panel together, while the plain HTTP row above
  // stays in place.
  serversStack->addWidget(emptyStatePage(
      QStringLiteral("No servers yet"),
      QStringLiteral("A server is where your builds come from. Add one to browse and follow its "
                     "channels. If someone sent you an invite, you can join a server instead."),
      emptyAdd));

  // Wiring. The local server's dialogs belong to the local environments;
  // until they are built the button only shows the server's state.
  connect(browseChannelsAction, &QAction::triggered, this, &ServersPage::browseChannels);
  // The url is read at the click, not when the connection is made, so each action works on the row
  // that is current then.
  connect(pingAction, &QAction::triggered, this, [this] { pingServer(currentServerUrl()); });
  connect(setTokenAction, &QAction::triggered, this,
          [this] { setTokenDialog(currentServerUrl()); });
  connect(openFolderAction, &QAction::triggered, this,
          [this] { openServerInstallRoot(currentServerUrl()); });
  connect(changeInstallRootAction, &QAction::triggered, this,
          [this] { changeInstallRoot(currentServerUrl()); });
  connect(removeServerAction, &QAction::triggered, this, &ServersPage::removeServer);
  // Any change of row leaves the channel browser, because what it shows belongs to the previous
  // server. refreshServerList relies on this connection to get the panel rebuilt.
  connect(serverList, &QListWidget::currentRowChanged, this, [this] {
    setListMode(serversHeaderStack, serversListStack, serversDetailStack);
    refreshServerPanel();
    updateServerActions();
  });
  connect(addButton, &QPushButton::clicked, this, &ServersPage::addServerDialog);
  connect(emptyAdd, &QPushButton::clicked, this, &ServersPage::addServerDialog);
  connect(joinButton, &QPushButton::clicked, this, &ServersPage::openJoinDialog);
  // Going back just switches the stacks; the list and the panel are still as they were and are not
  // loaded again.
  connect(back, &QAction::triggered, this,
          [this] { setListMode(serversHeaderStack, serversListStack, serversDetailStack); });
  connect(refresh, &QAction::triggered, this, &ServersPage::loadServerChannels);
  connect(channelList, &QListWidget::currentRowChanged, this, &ServersPage::showBrowserChannel);
}

// Returns an empty string when no row is current. Callers take that as "no server" and do nothing,
// or show the empty panel.
QString ServersPage::currentServerUrl() const {
  if (!serverList || !serverList->currentItem()) return {};
  return serverList->currentItem()->data(Qt::UserRole).toString();
}

void ServersPage::selectServer(const QString& url) {
  if (!serverList) return;
  for (int i = 0; i < serverList->count(); ++i) {
    // This is an exact comparison, so the url has to be spelled as the row has it. Without a match
    // the selection stays as it is, and selecting the row that is already current causes no
    // rebuild.
    if (serverList->item(i)->data(Qt::UserRole).toString() == url) {
      serverList->setCurrentRow(i);
      return;
    }
  }
}

// pingAction is not in this list and stays enabled; with no row its click ends at pingServer's
// check for an empty url.
void ServersPage::updateServerActions() {
  const bool selected = !currentServerUrl().isEmpty();
  for (QAction* action : {browseChannelsAction, setTokenAction, openFolderAction,
                          changeInstallRootAction, removeServerAction}) {
    if (action) action->setEnabled(selected);
  }
}

// Rebuilds the rows from the config, keeps the current server if it is still there, and lets the
// final row change rebuild the panel.
void ServersPage::refreshServerList() {
  ++serverListRefreshes_;
  if (!serverList) return;
  // Runs before the config is read, because the rows come from config.servers alone and would lack
  // a server for which the entry is still to be made.
  updateConfig(*ctx.config,
               [](quillbeck::Config& config) { return quillbeck::ensureServerEntries(config); });
  const quillbeck::Config config = ctx.config->read();
  // Has to be read before the list is cleared, when there still is a current row.
  const QString previous = currentServerUrl();

  int remembered = -1;
  // While the list is emptied and filled, its signals would rebuild the panel for states in
  // between, and each rebuild sends a version request. With signals blocked, the one row change at
  // the end does it.
  serverList->blockSignals(true);
  serverList->clear();
  for (const quillbeck::ServerEntry& entry : config.servers) {
    const QString url = entry.server;
    auto* item = new QListWidgetItem(displayServerUrl(url));
    item->setData(Qt::UserRole, url);
    serverList->addItem(item);
    // A position, not an item: with rows a, b, c and b current before, remembered is 1. If b has
    // been removed it stays -1, and row 0 is chosen below.
    if (url == previous) remembered = serverList->count() - 1;
  }
  serverList->blockSignals(false);
  for (int i = 0; i < serverList->count(); ++i) {
    QListWidgetItem* item = serverList->item(i);
    const QString key = item->data(Qt::UserRole).toString();
    // A url without a recorded status gives an empty string, for which the delegate draws no dot.
    item->setData(Qt::UserRole + 2, serverStatus.value(key));
    item->setToolTip(serverStatusTips.value(key));
  }

  if (serverList->count() == 0) {
    serversStack->setCurrentIndex(1);
    // With no rows there is no row change to trigger the rebuild, so the panel is refreshed
    // directly.
    refreshServerPanel();
  } else {
    serversStack->setCurrentIndex(0);
    // The cleared list has no current row, so this is a row change: the
    // page returns to list mode and the panel is rebuilt.
    serverList->setCurrentRow(remembered < 0 ? 0 : remembered);
  }
  // Needed after an empty list too, where the row change that normally updates the actions does
  // not come.
  updateServerActions();
}

// Rebuilds the whole panel from a fresh read of the config instead of updating single widgets, so
// callers just call it after a change. Each call for a selected server also sends a new version
// request.
void ServersPage::refreshServerPanel() {
  if (!serverPanelLayout) return;
  clearLayout(serverPanelLayout);
  const QString url = currentServerUrl();
  if (url.isEmpty()) {
    auto* none = new QLabel(
        QStringLiteral("No servers yet. Add one below to browse its channels and subscribe."));
    none->setWordWrap(true);
    serverPanelLayout->addWidget(none);
    serverPanelLayout->addStretch();
    return;
  }
  const quillbeck::Config config = ctx.config->read();
  const quillbeck::ServerEntry* found = config.findServer(url);
  // A copy, or an empty entry if the config has none for this url, so the fields below can be read
  // without further checks and show as "no token" and the default root.
  const quillbeck::ServerEntry entry = found ? *found : quillbeck::ServerEntry{};
  // The pointers lead into the local config, which is const and lives until the method returns. Do
  // not let a click handler capture them; the rows get copies of the strings instead.
  QList<const quillbeck::Subscription*> followed;
  for (const quillbeck::Subscription& sub : config.subscriptions) {
    if (quillbeck::sameServer(sub.server, url)) followed.append(&sub);
  }
  auto* heading = new QLabel(QStringLiteral("<b>Channels (%1)</b>").arg(followed.size()));
  heading->setTextFormat(Qt::RichText);
  serverPanelLayout->addWidget(heading);
  for (const quillbeck::Subscription* sub : followed) {
    serverPanelLayout->addWidget(followedChannelRow(sub->channel, sub->name, sub->managed));
  }
  if (followed.isEmpty()) {
    auto* hint = new QLabel;
    // The link style is written into the HTML itself, so the text has to be put together again for
    // another theme. That is why a function is handed over and not a finished text.
    followTheme(hint, [hint] {
      hint->setText(QStringLiteral("Not following any channel here yet — use <a href='browse' "
                                   "style='%1'>Browse channels</a>.")
                        .arg(linkStyle()));
    });
    hint->setTextFormat(Qt::RichText);
    hint->setWordWrap(true);
    // QLabel emits linkActivated just when it does not open links itself, and "browse" is a name
    // for the handler below, not an address.
    hint->setOpenExternalLinks(false);
    connect(hint, &QLabel::linkActivated, this, [this] { browseChannels(); });
    serverPanelLayout->addWidget(hint);
  }
  auto* serverHeading = new QLabel(QStringLiteral("<b>Server</b>"));
  serverHeading->setTextFormat(Qt::RichText);
  serverHeading->setContentsMargins(0, 12, 0, 0);
  serverPanelLayout->addWidget(serverHeading);

  QString access;
  // The token is checked before the sso mark: an entry marked sso whose token was cleared counts
  // as public only, not as signed in.
  if (entry.token.isEmpty()) {
    access = QStringLiteral("public only (no token)");
  } else if (entry.stored.value(QStringLiteral("sso")).toBool(false)) {
    access = QStringLiteral("signed in with your organisation (SSO)");
  } else {
    access = QStringLiteral("token stored");
  }
  QString root = entry.installRoot;
  if (root.isEmpty()) root = defaultBuildsRoot();
  auto* box = new QLabel;
  followTheme(box, [box, url, access, root] {
    // Url and folder come from the config and are escaped for the rich text, the folder inside
    // breakableFolder. The access text is one of the fixed strings above. The link style is used
    // twice through %4.
    box->setText(QStringLiteral("URL: %1<br>Access: %2<br>Install root: %3 <a href='open-root' "
                                "style='%4'>Open folder</a> &middot; <a href='change-root' "
                                "style='%4'>Change…</a>")
                     .arg(url.toHtmlEscaped(), access, breakableFolder(root), linkStyle()));
  });
  box->setObjectName(QStringLiteral("serverBox"));
  box->setTextFormat(Qt::RichText);
  box->setWordWrap(true);
  box->setOpenExternalLinks(false);
  // The url is captured, so the links act on the server this panel was built for. The box has two
  // links, so whatever is not "change-root" is "open-root".
  connect(box, &QLabel::linkActivated, this, [this, url](const QString& link) {
    if (link == QStringLiteral("change-root")) {
      changeInstallRoot(url);
    } else {
      openServerInstallRoot(url);
    }
  });
  serverPanelLayout->addWidget(box);

  auto* version = new QLabel(QStringLiteral("Version: checking…"));
  version->setObjectName(QStringLiteral("serverVersion"));
  serverPanelLayout->addWidget(version);
  // Returns at once; the label keeps "checking…" until the answer or the timeout replaces the
  // text.
  fetchServerVersion(url, version);
  reconcileLine_ = new QLabel;
  reconcileLine_->setObjectName(QStringLiteral("serverAssignments"));
  reconcileLine_->setWordWrap(true);
  reconcileLine_->setTextFormat(Qt::PlainText);
  serverPanelLayout->addWidget(reconcileLine_);
  // The problem may have been reported before this label existed, so it is asked for here and not
  // just on the scheduler's signal.
  showReconcileProblem();
  serverPanelLayout->addStretch();
}

void ServersPage::showReconcileProblem() {
  // The scheduler's signal can arrive before a panel with this line was built, for instance while
  // no server is configured.
  if (!reconcileLine_ || !ctx.scheduler) return;
  const QString problem = ctx.scheduler->reconcileProblem(currentServerUrl());
  reconcileLine_->setText(problem.isEmpty()
                              ? QString()
                              : QStringLiteral("Assignments not followed: %1\nTried again %2.")
                                    .arg(problem, ctx.scheduler->reconcileRetry()));
  // Hidden rather than left empty, so that it takes no room in the panel when all is well.
  reconcileLine_->setVisible(!problem.isEmpty());
}

// One line of the panel for a followed channel. A managed subscription shows its button disabled
// with a tip that explains it, since the server's assignment decides about it.
QWidget* ServersPage::followedChannelRow(const QString& channel, const QString& name,
                                         bool managed) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // The line takes the row's room up to the button and elides a long
  // channel or name (a channel name may have 128 characters), the whole line
  // being its tool tip: the button always stays in sight.
  auto* line = new ElidedLabel;
  QString text = QStringLiteral("%1  —  following as %2").arg(channel, name);
  // The server assigns it: it goes when the assignment does.
  if (managed) text += QStringLiteral("  [managed]");
  line->setText(text);
  layout->addWidget(line, 1);
  auto* unsubscribeButton = new QPushButton(QStringLiteral("Unsubscribe"));
  unsubscribeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  unsubscribeButton->setEnabled(!managed);
  if (managed) unsubscribeButton->setToolTip(managedUnsubscribeTip());
  layout->addWidget(unsubscribeButton);
  // The subscription is found by its name, not by its channel. The name is captured as a copy
  // because the config it came from is gone by the time of a click. The panel is rebuilt just when
  // unsubscribe reports success.
  connect(unsubscribeButton, &QPushButton::clicked, this, [this, name] {
    if (unsubscribe(*this, *ctx.config, ctx.scheduler, name)) refreshServerPanel();
  });
  return row;
}

// Null unless joinServer is running its dialog: the pointer is set there and clears itself when
// the dialog is destroyed.
JoinDialog* ServersPage::openJoin() const { return joinDialog_.data(); }

// Opens the join form with nothing filled in.
void ServersPage::openJoinDialog() { joinServer(QString(), QString()); }

void ServersPage::joinServer(const QString& server, const QString& code) {
  // One join at a time. While its form is open a second link fills it in;
  // once Join was pressed (the consent box, the wait for the server, the
  // "Joined" box) the join already has its server and code, so the link
  // only brings that join's open box to the front.
  if (JoinDialog* open = openJoin()) {
    // Starts as the join dialog itself. When a message box of that join is open on top, that box
    // is raised instead, since the dialog beneath it takes no input.
    QWidget* front = open;
    if (open->isVisible() && !open->joining()) {
      open->fill(server, code);
    } else if (QWidget* box = QApplication::activeModalWidget()) {
      front = box;
    }
    front->raise();
    front->activateWindow();
    return;
  }
  // The dialog lives on the stack for the length of run(), so joinDialog_ is valid just as long.
  // Signals are connected before run(), because the whole join happens inside it.
  JoinDialog dialog(ctx, this);
  joinDialog_ = &dialog;
  connect(&dialog, &JoinDialog::signInRequested, this, &ServersPage::signInWithOrganisation);
  connect(&dialog, &JoinDialog::joined, this, [this](const JoinOutcome& outcome) {
    // The reconcile walk adds the subscriptions the server assigns; when
    // the join made some, the first of them is shown.
    // A walk that ran already as the join ended may have read config.json
    // before the new server was in it: the one that asks the server counts
    // (the next walk at the latest).
    if (!outcome.channels.isEmpty() && outcome.role != QStringLiteral("admin")) {
      // A context object for this one connection. Deleting it ends the connection, and the page as
      // its parent cleans it up if no further walk ends.
      auto* once = new QObject(this);
      // Shared, so the count carries over from one finished walk to the next without being a
      // member of the page.
      auto walks = std::make_shared<int>(0);
      connect(ctx.reconciler, &quillbeck::Reconciler::walked, once,
              [this, once, outcome, walks](const quillbeck::ReconcileWalk& walk) {
                bool asked = false;
                for (const quillbeck::ReconciledServer& server : walk.servers) {
                  asked = asked || quillbeck::sameServer(server.server, outcome.server);
                }
                // Decides which walk counts. If the first walk did not ask the new server, the
                // count goes to 1 and the handler waits; after a second one it is 2 and the
                // handler goes on regardless. A walk that did ask the server goes on at once,
                // without counting.
                if (!asked && ++*walks < 2) return;
                once->deleteLater();
                // deleteLater takes effect back in the event loop, so the connection is cut right
                // away; another walk ending before that would choose a subscription a second time.
                disconnect(ctx.reconciler, nullptr, once, nullptr);
                // The config is read again here because the walk may have added the subscriptions
                // since the join. If none belongs to the server, no signal is sent and the
                // selection stays.
                for (const quillbeck::Subscription& sub : ctx.config->read().subscriptions) {
                  if (quillbeck::sameServer(sub.server, outcome.server)) {
                    emit subscriptionChosen(sub.name);
                    return;
                  }
                }
              });
    }
    // Must come after the connection to walked above, or the end of the walk could go unnoticed.
    ctx.reconciler->startOrFollow();
    ctx.scheduler->reload();
    refreshServerList();
    emit subscriptionsChanged();

    QString text =
        QStringLiteral("Joined %1 as %2.\n\n").arg(displayServerUrl(outcome.server), outcome.user);
    // An admin with assigned channels does not get the setup hints but the "Following" text of the
    // last branch.
    if (outcome.role == QStringLiteral("admin") && outcome.channels.isEmpty()) {
      text += QStringLiteral(
          "You are an admin here. Next: connect your storage bucket under Admin > "
          "Storage, create a channel, and push a build.");
    } else if (outcome.channels.isEmpty()) {
      text += QStringLiteral(
          "No channels assigned yet — your subscriptions will appear "
          "automatically once your groups get builds.");
    } else {
      text += QStringLiteral(
                  "Following: %1.\nBuilds download in the background — watch the "
                  "Subscriptions tab.")
                  .arg(outcome.channels.join(QStringLiteral(", ")));
    }
    if (!outcome.notes.isEmpty()) text += QStringLiteral("\n\n") + outcome.notes.join('\n');
    QMessageBox::information(this, QStringLiteral("Joined"), text);
    // Comes after the message box is closed, so the page changes when the person has read the
    // result.
    showJoined(outcome.server, outcome.role, outcome.channels);
  });
  dialog.fill(server, code);
  dialog.run();
}

// The role is looked at first: an admin goes to the admin page even with channels assigned. Others
// go to their subscriptions if there are any, else to the new server in the list.
void ServersPage::showJoined(const QString& url, const QString& role, const QStringList& channels) {
  if (role == QStringLiteral("admin")) {
    emit adminServerChosen(url);
  } else if (!channels.isEmpty()) {
    emit subscriptionsPageRequested();
  } else {
    emit serversPageRequested();
    // Finds the row because both callers have run refreshServerList before; without that the new
    // server would not be in the list yet.
    selectServer(url);
  }
}

// Follows the same steps as a join once the sign-in succeeds. It does not choose a subscription
// after the walk, though; it ends with showJoined.
void ServersPage::signInWithOrganisation(const QString& url, const QString& installRoot) {
  OrganisationSignIn signIn(ctx, this);
  connect(&signIn, &OrganisationSignIn::signedIn, this, [this](const SignInOutcome& outcome) {
    ctx.reconciler->startOrFollow();
    ctx.scheduler->reload();
    refreshServerList();
    emit subscriptionsChanged();

    QString summary = QStringLiteral("Signed in to %1 as %2 (%3).")
                          .arg(displayServerUrl(outcome.server), outcome.user, outcome.role);
    // note is a single remark that gets its full stop here; notes is a list whose lines are added
    // as they are.
    if (!outcome.note.isEmpty()) summary += QStringLiteral("\n\n%1.").arg(outcome.note);
    if (!outcome.channels.isEmpty()) {
      summary +=
          QStringLiteral("\n\nFollowing: %1.").arg(outcome.channels.join(QStringLiteral(", ")));
    }
    if (!outcome.notes.isEmpty()) summary += QStringLiteral("\n\n") + outcome.notes.join('\n');
    QMessageBox::information(this, QStringLiteral("Signed in"), summary);
    showJoined(outcome.server, outcome.role, outcome.channels);
  });
  // Comes after the connection, since signIn is a local object that is gone when this method
  // returns.
  signIn.signIn(url, installRoot);
}

void ServersPage::requestAccess(const QString& url) {
  // The temporary object lives until the end of this statement, so the page keeps nothing of the
  // request afterwards and connects no signal to it.
  OrganisationSignIn(ctx, this).requestAccess(url);
}

void ServersPage::requestRecoveryInvite(const QString& url) {
  OrganisationSignIn(ctx, this).requestRecoveryInvite(url);
}

// The wizard's signals are passed on as the page's own, so listeners need not know the wizard;
// subscriptionsChanged goes on to Page::changed through the connection made in the constructor.
// They are connected before exec(), which returns when the wizard is closed.
void ServersPage::addSubscriptionWizard() {
  AddSubscriptionWizard wizard(ctx, this);
  connect(&wizard, &AddSubscriptionWizard::addServerRequested, this, &ServersPage::addServerDialog);
  connect(&wizard, &AddSubscriptionWizard::subscriptionsChanged, this,
          &ServersPage::subscriptionsChanged);
  connect(&wizard, &AddSubscriptionWizard::subscriptionChosen, this,
          &ServersPage::subscriptionChosen);
  wizard.exec();
}
