// The Admin page's frame: the server picker, the access check, the tab row
// and the state pages.
#include "admin/admin_page.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>

#include "admin/admin_helpers.h"
#include "admin/admin_tab.h"
#include "common/plain_http_questions.h"
#include "common/server_helpers.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/requests.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"

namespace {

// Decides whether the stored token of the chosen server grants admin rights and switches the page
// between its tabs, a state page and the checking page accordingly. Each change of server passes
// through setAdminServer(), which empties the tabs, and is followed by checkAdminAccess() once the
// page is in view. That check ends early on a state page or sends a request whose answer goes to
// onAdminAccessAnswer(). adminAccessOk is the shared gate: refreshAdminPanel() loads nothing while
// it is false. adminAccessSequence numbers the checks, so a late answer or a question answered
// after the page has moved on changes nothing.
constexpr int kAccessCheckTimeoutMs = 8000;

// Both limits are the same 8000 ms, so an answer that keeps trickling in cannot hold the checking
// page longer than a server that stays silent.
quillbeck::ApiOptions accessCheckOptions() {
  quillbeck::ApiOptions options;
  options.noDataTimeoutMs = kAccessCheckTimeoutMs;
  options.deadlineMs = kAccessCheckTimeoutMs;
  return options;
}

// Starts from the defaults of ApiOptions and replaces just the silence limit and the typed flag;
// the deadline and the answer cap stay those of the API client.
quillbeck::ApiOptions adminRequestOptions() {
  quillbeck::ApiOptions options;
  options.noDataTimeoutMs = AdminPage::kAdminNoDataTimeoutMs;
  options.alwaysTyped = true;
  return options;
}

// The server answered the check with an error status of its own.
bool refusedByServer(const quillbeck::ApiAnswer& answer) {
  // A 401 counts as refused. A 200 whose body could not be read does not, nor does status 0, where
  // no HTTP answer came. An error status on an answer that timed out or grew too large is left to
  // the later branches of onAdminAccessAnswer().
  return answer.status != 0 && (answer.status < 200 || answer.status >= 300) && !answer.timedOut &&
         !answer.tooLarge;
}

}  // namespace

// The order in which pages enter adminPageStack matters: view(), showAdminState() and
// onAdminAccessAnswer() use index 0 for the tabs and 1 for the state page as plain numbers. The
// config store is kept as a pointer, so it must outlive the page.
AdminPage::AdminPage(const ClientContext& context, QWidget* parent)
    : Page(parent),
      adminApi(*context.network, adminRequestOptions()),
      accessApi(*context.network, accessCheckOptions()),
      network_(*context.network),
      config_(context.config) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The question about the shown server answered anywhere (here, the tray,
  // the Servers page, another program): the page checks again.
  connect(PlainHttpQuestions::instance(), &PlainHttpQuestions::answered, this,
          [this](const QString& server, bool yes) {
            // Answers about other servers are ignored. A Yes starts the check from the event loop,
            // after the signal's sender has finished. A No raises the sequence number first, so a
            // check still under way cannot replace the "not sent" page when it ends.
            if (adminServer.isEmpty() || !quillbeck::sameServer(server, adminServer)) return;
            if (yes) {
              QTimer::singleShot(0, this, &AdminPage::checkAdminAccess);
            } else {
              ++adminAccessSequence;
              showTokenNotSent();
            }
          });

  adminTopBar = new QWidget;
  adminTopBar->setObjectName(QStringLiteral("adminTopBar"));
  auto* bar = new QHBoxLayout(adminTopBar);
  bar->setContentsMargins(16, 10, 16, 6);
  bar->addWidget(new QLabel(QStringLiteral("Server:")));
  adminServerCombo = new QComboBox;
  adminServerCombo->setObjectName(QStringLiteral("adminServers"));
  adminServerCombo->setMinimumWidth(240);
  bar->addWidget(adminServerCombo);
  bar->addSpacing(12);
  adminAccessLabel = new QLabel;
  adminAccessLabel->setObjectName(QStringLiteral("adminAccess"));
  adminAccessLabel->setTextFormat(Qt::PlainText);
  bar->addWidget(adminAccessLabel);
  bar->addStretch();
  adminSetTokenButton = new QPushButton(QStringLiteral("Set token…"));
  adminSetTokenButton->setObjectName(QStringLiteral("adminSetToken"));
  bar->addWidget(adminSetTokenButton);
  adminPingButton = new QPushButton(QStringLiteral("Ping"));
  adminPingButton->setObjectName(QStringLiteral("adminPing"));
  adminPingButton->hide();
  bar->addWidget(adminPingButton);
  layout->addWidget(adminTopBar);

  adminPageStack = new QStackedWidget;
  layout->addWidget(adminPageStack, 1);

  auto* tabsPage = new QWidget;
  auto* tabsLayout = new QVBoxLayout(tabsPage);
  tabsLayout->setContentsMargins(0, 0, 0, 0);
  tabsLayout->setSpacing(0);
  auto* tabRow = new QHBoxLayout;
  tabRow->setContentsMargins(16, 0, 16, 6);
  tabRow->setSpacing(6);
  adminTabStack = new QStackedWidget;
  tabRow->addStretch();
  // Kept so that addTab() can insert buttons in front of the stretch added just above.
  adminTabRow = tabRow;
  tabsLayout->addLayout(tabRow);
  tabsLayout->addWidget(adminTabStack, 1);
  adminPageStack->addWidget(tabsPage);

  auto* statePage = new QWidget;
  statePage->setObjectName(QStringLiteral("adminStatePage"));
  adminStateLayout = new QVBoxLayout(statePage);
  adminStateLayout->setContentsMargins(0, 0, 0, 0);
  adminPageStack->addWidget(statePage);

  auto* checkingPage = new QWidget;
  auto* checking = new QVBoxLayout(checkingPage);
  checking->addStretch();
  auto* checkingLabel = new QLabel(QStringLiteral("Checking access…"));
  checkingLabel->setAlignment(Qt::AlignCenter);
  checking->addWidget(checkingLabel);
  checking->addSpacing(12);
  auto* spinnerRow = new QHBoxLayout;
  spinnerRow->addStretch();
  spinnerRow->addWidget(new BusySpinner);
  spinnerRow->addStretch();
  checking->addLayout(spinnerRow);
  checking->addStretch();
  // The index is stored rather than assumed, since view() tells the checking page from the state
  // page by it.
  adminCheckingPageIndex = adminPageStack->addWidget(checkingPage);

  // The server must be set before the check, which reads adminServer. refreshAdminServers() blocks
  // this signal while it refills the picker, so the handler runs for real changes of the
  // selection.
  connect(adminServerCombo, &QComboBox::currentIndexChanged, this, [this] {
    setAdminServer(adminServerCombo->currentData().toString());
    checkAdminAccess();
    refreshAdminPanel();
  });
  connect(adminSetTokenButton, &QPushButton::clicked, this, [this] {
    if (adminServer.isEmpty()) return;
    // The check that follows reads the stored token again, so it depends on the dialog behind this
    // signal having finished by the time emit returns.
    emit setTokenRequested(adminServer);
    checkAdminAccess();
    refreshAdminPanel();
  });
  connect(adminPingButton, &QPushButton::clicked, this, &AdminPage::checkAdminAccess);
  styleAdminTabs();
}

// One position serves as the index in adminTabButtons, adminTabs and adminTabStack and as the
// place in the row, so the four must grow together. With two tabs present, the third gets position
// 2 and the stretch moves from 2 to 3. Removing or reordering tabs would break the positions that
// the click handlers have captured.
void AdminPage::addTab(const QString& text, AdminTab* tab) {
  const int position = static_cast<int>(adminTabs.size());
  auto* button = new QPushButton(text);
  button->setObjectName(QStringLiteral("stepBtn"));
  button->setCursor(Qt::PointingHandCursor);
  button->setProperty("adminTab", position);
  connect(button, &QPushButton::clicked, this, [this, position] { selectAdminTab(position); });
  // (before the row's closing stretch)
  adminTabRow->insertWidget(position, button);
  adminTabButtons << button;
  adminTabs << tab;
  adminTabStack->addWidget(tab);
  styleAdminTabs();
}

AdminPage::View AdminPage::view() const {
  const int shown = adminPageStack->currentIndex();
  if (shown == 0) return View::Tabs;
  return shown == adminCheckingPageIndex ? View::Checking : View::State;
}

// Gives null instead of failing when no tab has been added yet, as adminCurrentTab starts at 0.
AdminTab* AdminPage::currentTab() const { return adminTabs.value(adminCurrentTab, nullptr); }

// An out-of-range position leaves the selection as it was. The tab is reloaded on each selection,
// also when it was already the current one, provided access was granted.
void AdminPage::selectAdminTab(int position) {
  if (position < 0 || position >= adminTabButtons.size()) return;
  adminCurrentTab = position;
  styleAdminTabs();
  adminTabStack->setCurrentIndex(position);
  refreshAdminPanel();
}

void AdminPage::refreshAdminServers() {
  if (!adminServerCombo) return;
  quillbeck::Config config;
  // The copy is taken inside the update, after ensureServerEntries() has had its chance to alter
  // the entries, so the picker lists the result and not the state before it.
  config_->update([&config](quillbeck::Config& stored) {
    const bool changed = quillbeck::ensureServerEntries(stored);
    config = stored;
    return changed;
  });

  {
    // Without the blocker, clear() would report an empty selection, the handler would set
    // adminServer to an empty text, and the search below could no longer find the server to keep.
    // The inner block ends the blocking before the check starts.
    const QSignalBlocker blocker(adminServerCombo);
    adminServerCombo->clear();
    QStringList addresses;
    for (const quillbeck::ServerEntry& entry : config.servers) addresses << entry.server;
    // The shown lines and the addresses are read by the same index, so there must be one line for
    // each address, in the same order. The address goes into the item data, which is what the rest
    // of the page reads.
    const QStringList lines = serverPickerLines(addresses);
    for (qsizetype i = 0; i < addresses.size(); ++i) {
      adminServerCombo->addItem(lines[i], addresses[i]);
    }
    int index = -1;
    for (int i = 0; i < adminServerCombo->count(); ++i) {
      if (adminServerCombo->itemData(i).toString() == adminServer) {
        index = i;
        break;
      }
    }
    // With servers A, B and C and B chosen, the index is 1. If B has gone from the list, the first
    // entry is taken; with an empty list the index stays -1 and the server becomes empty.
    if (index < 0 && adminServerCombo->count() > 0) index = 0;
    adminServerCombo->setCurrentIndex(index);
    // Done by hand because the picker's signal is blocked here. When the server is unchanged this
    // returns at once and the tabs keep their contents.
    setAdminServer(index < 0 ? QString() : adminServerCombo->itemData(index).toString());
  }
  adminTopBar->setVisible(adminServerCombo->count() > 0);
  styleAdminTabs();
  checkAdminAccess();
  refreshAdminPanel();
}

// Starts no check itself; the callers do that, or the next time the page is shown. The new address
// is stored before the tabs are cleared, so a tab that asks for server() while clearing gets the
// new one.
void AdminPage::setAdminServer(const QString& url) {
  if (url == adminServer) return;
  adminServer = url;
  // What the tabs show belongs to the last server: forgotten now, so that
  // until the new server's answers arrive no tab shows or acts on it.
  for (AdminTab* tab : adminTabs) tab->clear();
}

// A second call while a dialog is open replaces the waiting address, so the last one wins. The
// filter and the connection are installed once per dialog, however many calls arrive while it is
// open.
void AdminPage::chooseServer(const QString& url) {
  if (QWidget* dialog = openDialog()) {
    waitingServer_ = url;
    serverWaits_ = true;
    if (watchedDialog_ != dialog) {
      if (watchedDialog_) watchedDialog_->removeEventFilter(this);
      watchedDialog_ = dialog;
      dialog->installEventFilter(this);
      // Covers a dialog that is deleted without a hide event reaching the filter.
      connect(dialog, &QObject::destroyed, this, &AdminPage::resumeWaitingServer);
    }
    return;
  }
  // A move made directly cancels one that was still waiting, so an older address cannot come back
  // later.
  serverWaits_ = false;
  setAdminServer(url);
  if (isVisible()) refreshAdminServers();
}

// Walks up from the active modal widget through its parents and returns that top dialog when this
// page is among them. A dialog belonging to another part of the window gives null and does not
// hold a move.
QWidget* AdminPage::openDialog() const {
  QWidget* modal = QApplication::activeModalWidget();
  for (QWidget* widget = modal; widget; widget = widget->parentWidget()) {
    if (widget == this) return modal;
  }
  return nullptr;
}

// Only observes: the event goes on to the base class, so the dialog closes as usual.
bool AdminPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Hide && watched == watchedDialog_) resumeWaitingServer();
  return Page::eventFilter(watched, event);
}

void AdminPage::resumeWaitingServer() {
  // When the dialog is being destroyed the QPointer is already null and there is nothing to
  // detach. After a mere hide, the connection is dropped so that the later deletion does not
  // resume a second time.
  if (watchedDialog_) {
    watchedDialog_->removeEventFilter(this);
    watchedDialog_->disconnect(this);
  }
  watchedDialog_ = nullptr;
  // After the dialog's own call has returned and acted on its answer; a
  // dialog below it that is still open holds the move again.
  QTimer::singleShot(0, this, [this] {
    if (serverWaits_) chooseServer(waitingServer_);
  });
}

// Runs from the cheapest reason to stop to the request itself: no server, no token, consent still
// needed, then sending. Each early return leaves a state page and adminAccessOk false, as access
// is withdrawn before anything is decided.
void AdminPage::checkAdminAccess() {
  if (!adminPageStack) return;
  // Any answer still on its way belongs to an older check from now on.
  const quint64 sequence = ++adminAccessSequence;
  adminPingButton->hide();
  adminAccessOk = false;
  if (adminServer.isEmpty()) {
    adminSetTokenButton->hide();
    adminAccessLabel->setText(QStringLiteral("No servers — add one first."));
    showAdminState(
        QStringLiteral("No server yet"),
        QStringLiteral("Add a server to manage its channels, users, groups and invites."),
        AdminAction::AddServer);
    return;
  }
  const QString token = storedToken(adminServer);
  if (token.isEmpty()) {
    adminSetTokenButton->show();
    adminAccessLabel->setText(QStringLiteral("Not authenticated — use “Set token…” to sign in."));
    showAdminState(QStringLiteral("Sign in to manage this server"),
                   QStringLiteral("This server has no token yet. Sign in with an admin token to "
                                  "manage its channels, users, groups and invites."),
                   AdminAction::SetToken);
    return;
  }
  // Plain http to another machine: asked until the person says Yes, and only
  // once they see this page (not while the window is being made or is
  // hidden: the question would hold the whole client until answered).
  consentWaits_ = false;
  if (plainHttpAnswer(adminServer) != PlainHttpAnswer::Yes && !isVisible()) {
    consentWaits_ = true;
    adminSetTokenButton->hide();
    adminAccessLabel->setText(QStringLiteral("Not checked yet."));
    showAdminState(QStringLiteral("The token was not sent yet"),
                   QStringLiteral("%1 is reached over plain http. You will be asked whether its "
                                  "token may be sent when you open this page.")
                       .arg(displayServerUrl(adminServer).toHtmlEscaped()),
                   AdminAction::Ping);
    return;
  }
  // A copy, because adminServer may change while the question is open or the request is on its
  // way; the comparisons below need the server this check began with.
  const QString server = adminServer;
  // The question a background sender raised waits already (tray, Servers
  // page): it is shown here too, instead of a second question in a box.
  if (PlainHttpQuestions::instance()->waits(server)) {
    adminSetTokenButton->hide();
    adminAccessLabel->setText(QStringLiteral("Not checked yet."));
    showAdminState(QStringLiteral("The token was not sent yet"),
                   plainHttpQuestionText(server).toHtmlEscaped(), AdminAction::AnswerPlainHttp);
    return;
  }
  // After a No the box has said that the token was not sent.
  const bool allowed = confirmCredentialOver(this, server);
  // The token read above is this server's: while the question was open,
  // neither the server nor the check may have changed.
  if (!shows(server) || sequence != adminAccessSequence) return;
  if (!allowed) {
    showTokenNotSent();
    return;
  }
  adminAccessLabel->setText(QStringLiteral("Checking access…"));
  adminSetTokenButton->hide();
  adminPageStack->setCurrentIndex(adminCheckingPageIndex);
  // The request takes its limits from accessApi, not from the tabs' client. If check 4 is still
  // out when Ping starts check 5, the answer to 4 finds the counter at 5 and is dropped, even
  // though the server is the same.
  quillbeck::sendAs<quillbeck::MeRecord>(
      accessApi, server, releasedToken(server, token), quillbeck::api::me(),
      QStringLiteral("Access check"), this,
      [this, server, sequence](bool ok, const quillbeck::MeRecord& me, const QString& error,
                               const quillbeck::ApiAnswer& answer) {
        // Only the answer to the latest check, for the server still shown,
        // decides.
        if (!shows(server) || sequence != adminAccessSequence) return;
        onAdminAccessAnswer(server, ok, me, error, answer);
      });
}

void AdminPage::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  // The question that waited for this page to be seen comes once the page
  // is up.
  if (consentWaits_) {
    // Cleared before the timer is set, so another show event does not queue a second check. The
    // page may be hidden again before the timer fires, hence the test for visibility inside.
    consentWaits_ = false;
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) checkAdminAccess();
    });
  }
}

// The order of the branches sorts the failures. A 401 leads to the sign-in page, a 200 without a
// usable record to "Unexpected answer", and status 0 or a timeout to "Server unreachable". An
// answer that was too large counts as unexpected even if it also timed out.
void AdminPage::onAdminAccessAnswer(const QString& server, bool ok, const quillbeck::MeRecord& me,
                                    const QString& error, const quillbeck::ApiAnswer& answer) {
  adminAccessOk = false;
  if (ok) {
    // A later failed check does not reset this name here, so hasAdminAccess(), not the name, tells
    // whether access holds.
    adminSignedInUser = me.name;
    adminSetTokenButton->show();
    // The comparison is exact and case-sensitive; any other role gets the state page that asks for
    // an admin token.
    adminAccessOk = me.role == QLatin1String("admin");
    // Both values go into one arg() call, so a "%2" inside a name is not replaced by the role. The
    // label shows plain text and needs no escaping, unlike the state page texts below.
    adminAccessLabel->setText(QStringLiteral("Signed in as %1 — role: %2").arg(me.name, me.role));
    if (adminAccessOk) {
      adminPageStack->setCurrentIndex(0);
      refreshAdminPanel();
    } else {
      showAdminState(QStringLiteral("Admin access needed"),
                     QStringLiteral("You’re signed in as %1 (role: %2). Managing this server needs "
                                    "an admin token — ask an administrator for one, then set it.")
                         .arg(me.name.toHtmlEscaped(), me.role.toHtmlEscaped()),
                     AdminAction::SetToken);
    }
  } else if (refusedByServer(answer)) {
    adminSetTokenButton->show();
    adminAccessLabel->setText(QStringLiteral("Not authenticated - use the Set token button."));
    showAdminState(QStringLiteral("Sign in to manage this server"),
                   QStringLiteral("This server's token is missing or invalid. Sign in with an "
                                  "admin token."),
                   AdminAction::SetToken);
  } else if (answer.tooLarge || (answer.status != 0 && !answer.timedOut)) {
    // An answer that does not say who the token belongs to, or too large.
    adminSetTokenButton->show();
    adminAccessLabel->setText(QStringLiteral("Unexpected answer."));
    showAdminState(QStringLiteral("Unexpected answer"), error.toHtmlEscaped(), AdminAction::Ping);
  } else {
    adminSetTokenButton->hide();
    adminPingButton->show();
    adminAccessLabel->setText(QStringLiteral("Server unreachable."));
    showAdminState(QStringLiteral("Server unreachable"),
                   QStringLiteral("Can't reach %1 - it may be offline. Use Ping to check again.")
                       .arg(displayServerUrl(server).toHtmlEscaped()),
                   AdminAction::Ping);
  }
}

// Can be called at any time: it does nothing until access is granted or while there is no tab at
// the current position. Only the selected tab loads; the others wait until they are selected.
void AdminPage::refreshAdminPanel() {
  if (!adminAccessOk || adminCurrentTab < 0 || adminCurrentTab >= adminTabs.size()) return;
  adminTabs[adminCurrentTab]->refresh();
}

// The text is passed on as it is, so callers escape names, addresses and error texts before they
// put them in. The old contents of the state page go first, including the button whose click may
// have led here.
void AdminPage::showAdminState(const QString& title, const QString& text, AdminAction action) {
  clearLayout(adminStateLayout);
  QPushButton* button = nullptr;
  switch (action) {
    case AdminAction::SetToken:
      button = makeAccentButton(QStringLiteral("Set token…"));
      connect(button, &QPushButton::clicked, this, [this] {
        if (adminServer.isEmpty()) return;
        emit setTokenRequested(adminServer);
        // The check rebuilds this very state page, so it waits until the button's click handler
        // has returned. The same holds for the other buttons below that use a zero timer; the top
        // bar's own button is not rebuilt and can check directly.
        QTimer::singleShot(0, this, [this] {
          checkAdminAccess();
          refreshAdminPanel();
        });
      });
      break;
    case AdminAction::AddServer:
      button = makeAccentButton(QStringLiteral("Add a server"));
      connect(button, &QPushButton::clicked, this, [this] {
        emit addServerRequested();
        QTimer::singleShot(0, this, &AdminPage::refreshAdminServers);
      });
      break;
    case AdminAction::Ping:
      button = makeAccentButton(QStringLiteral("Ping"));
      connect(button, &QPushButton::clicked, this,
              [this] { QTimer::singleShot(0, this, &AdminPage::checkAdminAccess); });
      break;
    case AdminAction::AnswerPlainHttp: {
      // The waiting question's own answers: kept in the record, and every
      // page that waits for it (this one too) goes on.
      auto* answers = new QWidget;
      auto* row = new QHBoxLayout(answers);
      row->setContentsMargins(0, 0, 0, 0);
      row->addStretch();
      for (const bool yes : {true, false}) {
        QPushButton* answer =
            yes ? makeAccentButton(QStringLiteral("Yes")) : new QPushButton(QStringLiteral("No"));
        answer->setObjectName(yes ? QStringLiteral("adminPlainHttpYes")
                                  : QStringLiteral("adminPlainHttpNo"));
        connect(answer, &QPushButton::clicked, this, [this, yes] { answerPlainHttp(yes); });
        row->addWidget(answer);
      }
      row->addStretch();
      // This case needs two buttons in place of one, so it fills the page itself and returns
      // before the common ending below.
      adminStateLayout->addWidget(emptyStatePage(title, text, answers), 1);
      adminPageStack->setCurrentIndex(1);
      return;
    }
    case AdminAction::None:
      break;
  }
  adminStateLayout->addWidget(emptyStatePage(title, text, button), 1);
  adminPageStack->setCurrentIndex(1);
}

// Reached from a No in the box as well as from a No given elsewhere. Its Ping button starts a new
// check, which can ask the question again.
void AdminPage::showTokenNotSent() {
  adminAccessOk = false;
  adminSetTokenButton->hide();
  adminAccessLabel->setText(QStringLiteral("No token sent over plain http."));
  showAdminState(QStringLiteral("The token was not sent"),
                 QStringLiteral("You chose not to send this server's token over plain http. "
                                "Use its https:// address, or use Ping to be asked again."),
                 AdminAction::Ping);
}

void AdminPage::answerPlainHttp(bool yes) {
  // The answer's signal has the page check again.
  if (!adminServer.isEmpty()) answerPlainHttpQuestion(this, adminServer, yes);
}

void AdminPage::styleAdminTabs() {
  for (int i = 0; i < adminTabButtons.size(); ++i) {
    QPushButton* button = adminTabButtons[i];
    button->setProperty("active", i == adminCurrentTab);
    // Qt does not apply style sheet rules again when a dynamic property changes. Without unpolish
    // and polish, the buttons would keep the look of the tab selected before.
    button->style()->unpolish(button);
    button->style()->polish(button);
  }
}
