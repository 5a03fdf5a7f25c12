// The Welcome page: what Quillbeck does, the ways to get going, and the
// client's own update channels on the public build server.
#include "pages/welcome/welcome_page.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "shell/sync_scheduler.h"
#include "ui/theme.h"

namespace {

// The client's own channels on the public build server.
struct OwnChannel {
  const char* channel;
  const char* description;
};
// The order is tied to the buttons: entry 0 belongs to followLatestButton and entry 1 to
// followStableButton, both in the constructor and in updateFollowButtons. Those loops run to a
// fixed 2, so a third entry would get no button.
constexpr OwnChannel kOwnChannels[] = {{"latest", "every build"}, {"stable", "curated releases"}};

// The text is taken as markup. The callers here pass fixed strings; a value from elsewhere would
// need toHtmlEscaped first, as in the banner.
QLabel* richText(const QString& html) {
  auto* label = new QLabel(html);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  return label;
}

QPushButton* pageButton(const QString& text) {
  auto* button = new QPushButton(text);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

bool isOwnChannel(const QString& channel) {
  for (const OwnChannel& own : kOwnChannels) {
    // The match is exact and minds the case: "stable" is an own channel, "Stable" is not.
    if (channel == QLatin1String(own.channel)) return true;
  }
  return false;
}

}  // namespace

WelcomePage::WelcomePage(const ClientContext& ctx_, QWidget* parent) : Page(parent), ctx(ctx_) {
  // The page scrolls: on a small window every paragraph and the update
  // banner keep their whole text.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  scroll->setWidget(content);
  outer->addWidget(scroll);
  // Lets eventFilter see when the content changes its size, which moves the banner.
  content->installEventFilter(this);
  // actionTriggered comes from the user's scrolling and not from a value set in code. With
  // valueChanged, the page's own scroll to the banner would end the following at once.
  connect(scroll->verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
          [this] { followBanner = false; });
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(40, 36, 40, 36);
  layout->setSpacing(14);

  auto* title =
      new QLabel(QStringLiteral("Welcome to Quillbeck ") + QCoreApplication::applicationVersion());
  title->setObjectName(QStringLiteral("pageTitle"));
  title->setStyleSheet(QStringLiteral("font-size:22px;font-weight:700;"));
  layout->addWidget(title);

  auto* tagline = new QLabel(QStringLiteral(
      "Publish once, run the newest build everywhere. Quillbeck ships to your team."));
  followTheme(tagline, [tagline] {
    tagline->setStyleSheet(QStringLiteral("font-size:13px;color:%1;").arg(linkColour()));
  });
  layout->addWidget(tagline);

  layout->addWidget(richText(QStringLiteral(
      "<p style='margin-top:14px'>Quillbeck keeps the builds you follow up to date automatically. "
      "A small client in the tray downloads new builds, installs them safely, and lets you know "
      "when they arrive.</p>")));
  layout->addWidget(richText(QStringLiteral(
      "<b>Have an invite?</b> Join a colleague's server and start receiving their builds "
      "automatically:")));

  auto* joinRow = new QHBoxLayout;
  QPushButton* join = pageButton(QStringLiteral("Join with invite…"));
  connect(join, &QPushButton::clicked, this, [this] { emit joinRequested(); });
  joinRow->addWidget(join);
  QPushButton* local = pageButton(QStringLiteral("Set up a local server…"));
  local->setToolTip(QStringLiteral(
      "Find a local Quillbeck (e.g. the Fennick demo) that needs setup and claim it as admin"));
  connect(local, &QPushButton::clicked, this, &WelcomePage::localServerSetupRequested);
  joinRow->addWidget(local);
  joinRow->addStretch();
  layout->addLayout(joinRow);

  layout->addWidget(richText(QStringLiteral(
      "<b>Want to try the whole thing yourself?</b> <b>Fennick</b> runs a complete Quillbeck "
      "&mdash; server and storage &mdash; on this machine in Docker. Try it, demo it, or run it "
      "on-prem; all you need is Docker Desktop:")));
  auto* fennickRow = new QHBoxLayout;
  QPushButton* fennick = pageButton(QStringLiteral("Open Fennick…"));
  connect(fennick, &QPushButton::clicked, this, &WelcomePage::fennickRequested);
  fennickRow->addWidget(fennick);
  fennickRow->addStretch();
  layout->addLayout(fennickRow);

  layout->addWidget(richText(QStringLiteral(
      "Quillbeck delivers its own updates through Quillbeck. Following a channel adds an entry to "
      "<b>Subscriptions</b> (removable there at any time) and starts downloading the current "
      "build in the background &mdash; on the order of 100&nbsp;MB:")));
  auto* followRow = new QHBoxLayout;
  // Addresses of the two fields, so that the loop can store each button in its own member.
  QPushButton** const followButtons[] = {&followLatestButton, &followStableButton};
  for (int i = 0; i < 2; ++i) {
    const QString channel = QString::fromLatin1(kOwnChannels[i].channel);
    QPushButton* button = pageButton(QString());
    // The channel is captured by value, since the click comes long after the loop variable is
    // gone.
    connect(button, &QPushButton::clicked, this, [this, channel] { followPublicChannel(channel); });
    followRow->addWidget(button);
    *followButtons[i] = button;
  }
  followRow->addStretch();
  layout->addLayout(followRow);

  updateBanner = new QLabel;
  updateBanner->setWordWrap(true);
  updateBanner->hide();
  layout->addWidget(updateBanner);
  layout->addStretch();

  // The follow buttons were made without text and get it here, once both exist.
  updateFollowButtons();
}

// Derives the labels from the stored configuration on each call, so they also fit after a
// subscription was removed elsewhere. For "latest" the button reads "Follow latest — every build"
// until a subscription is found, then "✓ Following latest — show".
void WelcomePage::updateFollowButtons() {
  if (!followLatestButton || !followStableButton) return;
  const quillbeck::Config config = ctx.config->read();
  QPushButton* const buttons[] = {followLatestButton, followStableButton};
  for (int i = 0; i < 2; ++i) {
    const QString channel = QString::fromLatin1(kOwnChannels[i].channel);
    buttons[i]->setText(quillbeck::findPublicChannelSubscription(config, channel).isEmpty()
                            ? QStringLiteral("Follow %1 — %2")
                                  .arg(channel, QString::fromLatin1(kOwnChannels[i].description))
                            : QStringLiteral("✓ Following %1 — show").arg(channel));
  }
}

// Serves both states of the button: it adds the subscription when there is none, and otherwise
// just finds its name. The update fills name, server and added, and the steps after it work from
// those.
void WelcomePage::followPublicChannel(const QString& channel) {
  QString name;
  QString server;
  bool added = false;
  updateConfig(*ctx.config, [&](quillbeck::Config& config) {
    name = quillbeck::findPublicChannelSubscription(config, channel);
    // Already followed: returning false reports no change, and added stays false, so no claim or
    // sync follows. The name is kept for the signal at the end.
    if (!name.isEmpty()) return false;
    quillbeck::Subscription subscription = quillbeck::publicChannelSubscription(channel);
    // Following one own channel drops the other; its installed files stay.
    config.subscriptions.removeIf([&](const quillbeck::Subscription& other) {
      // Both conditions are needed: a channel called "stable" on another server is somebody else's
      // and stays, as do other channels of this server.
      return other.server == subscription.server && isOwnChannel(other.channel);
    });
    // Installed over the client itself: the scheduler sees a staged build of
    // this folder as the client's own update and leaves the swap to the
    // update helper after the client has exited.
    subscription.dir = ctx.scheduler->ownInstallDir;
    // Chosen after the removal, so that the dropped entry's name no longer counts as taken. The
    // result may differ from "quillbeck-stable" if that name is in use, so the later steps use
    // name and not the pattern.
    name = quillbeck::uniqueSubscriptionName(config, QStringLiteral("quillbeck-") + channel);
    subscription.name = name;
    server = subscription.server;
    config.subscriptions.append(subscription);
    added = true;
    return true;
  });
  if (added) {
    // The user chose to install the channel over the client's own folder,
    // which no sync put there: without this claim every sync would leave the
    // folder alone.
    quillbeck::claimInstallFolder(ctx.scheduler->ownInstallDir, server, channel);
    // The reload comes first, so that the scheduler has read the new entry before enqueue asks for
    // it by name.
    ctx.scheduler->reload();
    ctx.scheduler->enqueue(name, false);
  }
  updateFollowButtons();
  // Sent for a new and for an existing subscription alike, which is what makes the "show" label
  // work.
  emit subscriptionChosen(name);
}

void WelcomePage::showUpdateBanner(const QString& version, const QString& local,
                                   const QString& download) {
  updateBanner->setTextFormat(Qt::RichText);
  updateBanner->setOpenExternalLinks(true);
  updateBanner->setStyleSheet(
      QStringLiteral("QLabel{background:#35b6d4;color:#06121a;border-radius:10px;padding:14px 18px;"
                     "font-size:14px;}"));
  // One arg call with three texts fills the markers in a single pass, so a "%3" inside the version
  // would stay as it is. The escaping also turns a quote in the address into an entity, which
  // keeps it from ending the href early.
  updateBanner->setText(
      tr("<span style=\"font-size:15px\">&#127882;</span> <b>Quillbeck %1 is available</b> "
         "&mdash; you're on %2.<br><a href=\"%3\" style=\"color:#06121a;font-weight:700;"
         "text-decoration:underline;\">Download the latest version &rarr;</a>")
          .arg(version.toHtmlEscaped(), local.toHtmlEscaped(), download.toHtmlEscaped()));
  updateBanner->show();
  // The banner sits below the page's other rows: the page scrolls to it
  // once laid out, and again when the rows above it change their height,
  // until the user scrolls the page.
  followBanner = true;
  QTimer::singleShot(0, this, &WelcomePage::revealBanner);
}

void WelcomePage::revealBanner() {
  // Both conditions are tested when the timer fires, not when it was set, so a scroll by the user
  // in between still counts. On a hidden page nothing happens; showEvent tries again.
  if (followBanner && isVisible()) scroll->ensureWidgetVisible(updateBanner, 0, 0);
}

bool WelcomePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll->widget() && event->type() == QEvent::Resize && followBanner) {
    // Put off to the event loop, as the rows have not all taken their new places while the resize
    // is being delivered. The event itself is passed on and not consumed.
    QTimer::singleShot(0, this, &WelcomePage::revealBanner);
  }
  return QWidget::eventFilter(watched, event);
}

// Catches up on a banner that arrived while another page was in front. Once the user has scrolled,
// coming back leaves the position alone.
void WelcomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Laid out at its shown size first.
  QTimer::singleShot(0, this, &WelcomePage::revealBanner);
}
