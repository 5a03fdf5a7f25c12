#include "pages/launch/launcher.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "pages/launch/launch_commands.h"
#include "platform/in_use.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "quillbeck/launch_targets.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

constexpr int kPoliteCloseMs = 5000;
// How often a program that an update waits for is looked at.
constexpr int kHeldWatchMs = 1000;

QString labelOf(const QJsonObject& target) {
  return target.value(QStringLiteral("label")).toString();
}

bool fromChannel(const QJsonObject& target) {
  return target.value(QStringLiteral("source")).toString() == QLatin1String("admin");
}

}  // namespace

Launcher::Launcher(const ClientContext& ctx_, QWidget* dialogParent_, QObject* parent)
    : QObject(parent), ctx(ctx_), dialogParent(dialogParent_) {
  // While updates wait for programs, the programs are looked at: once
  // nothing of one runs its offer goes (and its ended process is collected).
  heldWatch_ = new QTimer(this);
  heldWatch_->setInterval(kHeldWatchMs);
  connect(heldWatch_, &QTimer::timeout, this, &Launcher::checkHeldPrograms);
  // A build that waited was put in place by a sync: nothing waits any more.
  connect(ctx.scheduler, &SyncScheduler::syncFinished, this,
          [this](const QString& sub, bool downloaded) {
            if (downloaded) withdrawAppUpdateOffer(sub);
          });
  // A subscription that is gone has no update to wait for: its program runs
  // on, and its offer goes.
  connect(ctx.scheduler, &SyncScheduler::linesReloaded, this, [this] {
    const quillbeck::Config config = ctx.config->read();
    for (const QString& name : QStringList(pendingAppUpdates_)) {
      if (name != closing_ && !config.findSubscription(name)) withdrawAppUpdateOffer(name);
    }
  });
  // How the syncs of programs closed for their update end; a sync that finds
  // nothing to do logs nothing.
  connect(ctx.scheduler, &SyncScheduler::downloadLogged, this,
          [this](const QString& sub, const QString& outcome, const QString& detail) {
            if (pendingRelaunches.contains(sub)) syncEnds.insert(sub, {outcome, detail});
          });
}

RunningLaunches& Launcher::runningLaunches() const { return *ctx.scheduler->runningLaunches(); }

void Launcher::onAppUpdateBlocked(const QString& subName, const QString& buildId) {
  if (subName.isEmpty()) return;
  if (!pendingAppUpdates_.contains(subName)) pendingAppUpdates_.append(subName);
  emit appUpdateOffer(subName, buildId);
  heldWatch_->start();
}

void Launcher::checkHeldPrograms() {
  if (pendingAppUpdates_.isEmpty()) {
    heldWatch_->stop();
    return;
  }
  for (const QString& name : QStringList(pendingAppUpdates_)) {
    // "Update && restart" is closing it, or will: that close decides.
    if (name == closing_ || closeRequests_.contains(name)) continue;
    // Asking collects the program's process once it has ended.
    if (runningLaunches().isRunning(name)) continue;
    runningLaunches().remove(name);
    withdrawAppUpdateOffer(name);
  }
}

void Launcher::withdrawAppUpdateOffer(const QString& subName) {
  if (!pendingAppUpdates_.removeOne(subName)) return;
  if (pendingAppUpdates_.isEmpty()) heldWatch_->stop();
  emit appUpdateCleared(subName);
}

void Launcher::launchTarget(const QJsonObject& subscription, const QJsonObject& target) {
  const quillbeck::ResolvedLaunch resolved =
      quillbeck::resolveLaunchTarget(subscription, target, {});
  if (!resolved.ok) {
    QMessageBox::warning(dialogParent, QStringLiteral("Run"),
                         QStringLiteral("Cannot run this launch target: %1").arg(resolved.error));
    return;
  }
  RunningLaunch launch;
  bool started = false;
  if (resolved.isExecutable || resolved.isScript) {
    started = startResolvedLaunch(resolved, labelOf(target), &launch, nullptr);
  } else {
    started = QDesktopServices::openUrl(QUrl::fromLocalFile(resolved.program));
  }
  if (!started) {
    QMessageBox::warning(
        dialogParent, QStringLiteral("Run"),
        QStringLiteral("Could not launch:\n%1").arg(QDir::toNativeSeparators(resolved.program)));
    return;
  }
  const QString name = subscription.value(QStringLiteral("name")).toString();
  if (launch.process && !name.isEmpty()) runningLaunches().add(name, launch);
}

void Launcher::refreshLaunchPanel(const QJsonObject& subscription, QVBoxLayout* panel,
                                  QLabel* title) {
  clearLayout(panel);
  const QJsonArray targets = quillbeck::effectiveLaunchTargets(subscription);
  title->setText(QStringLiteral("Launch Targets (%1)").arg(targets.size()));
  if (targets.isEmpty()) {
    auto* none = new QLabel;
    followTheme(none, [none] {
      none->setText(QStringLiteral("No launch targets yet \u2014 add one in <a href='configure' "
                                   "style='%1'>Configure launch</a>.")
                        .arg(linkStyle()));
    });
    none->setWordWrap(true);
    none->setOpenExternalLinks(false);
    connect(none, &QLabel::linkActivated, this, &Launcher::configureLaunchRequested);
    panel->addWidget(none);
    return;
  }
  int primary = -1;
  for (int i = 0; i < targets.size() && primary < 0; ++i) {
    const QJsonObject t = targets.at(i).toObject();
    if (fromChannel(t) && t.value(QStringLiteral("primary")).toBool()) primary = i;
  }
  if (primary < 0 && targets.size() == 1) primary = 0;
  QList<QJsonObject> channel;
  QList<QJsonObject> own;
  for (int i = 0; i < targets.size(); ++i) {
    if (i == primary) continue;
    const QJsonObject t = targets.at(i).toObject();
    (fromChannel(t) ? channel : own).append(t);
  }
  if (primary >= 0) {
    addPrimaryRunButton(subscription, targets.at(primary).toObject(), panel);
    if (!channel.isEmpty() || !own.isEmpty()) {
      addLaunchSectionHeader(QStringLiteral("MORE WAYS TO RUN"), panel);
    }
  } else if (!channel.isEmpty()) {
    addLaunchSectionHeader(QStringLiteral("FROM THE CHANNEL"), panel);
  }
  for (const QJsonObject& t : channel) addRunButton(subscription, t, true, panel);
  if (primary < 0 && !channel.isEmpty() && !own.isEmpty()) {
    addLaunchSectionHeader(QStringLiteral("YOURS"), panel);
  }
  for (const QJsonObject& t : own) addRunButton(subscription, t, false, panel);
}

void Launcher::addPrimaryRunButton(const QJsonObject& subscription, const QJsonObject& target,
                                   QVBoxLayout* panel) {
  auto* button = new QPushButton(QStringLiteral("\u25b6  %1").arg(labelOf(target)));
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(launchCommandLine(target));
  button->setStyleSheet(
      QStringLiteral("QPushButton{background:#35b6d4;color:#06121a;font-weight:700;font-size:15px;"
                     "text-align:left;padding:13px 18px;border-radius:10px;}"
                     "QPushButton:hover{background:#4cc5e0;}"));
  connect(button, &QPushButton::clicked, this,
          [this, subscription, target] { launchTarget(subscription, target); });
  panel->addWidget(button);
}

void Launcher::addRunButton(const QJsonObject& subscription, const QJsonObject& target,
                            bool providedByChannel, QVBoxLayout* panel) {
  auto* button = new QPushButton(labelOf(target));
  if (providedByChannel) {
    button->setIcon(makeCheckBadgeIcon());
    button->setToolTip(
        QStringLiteral("Provided by the channel \u2014 you can run it but not edit it"));
  } else {
    button->setIcon(favoriteStarIcon(target.value(QStringLiteral("favorite")).toBool()));
  }
  button->setStyleSheet(QStringLiteral("text-align:left;padding:9px 14px;"));
  connect(button, &QPushButton::clicked, this,
          [this, subscription, target] { launchTarget(subscription, target); });
  panel->addWidget(button);
}

void Launcher::addLaunchSectionHeader(const QString& text, QVBoxLayout* panel) {
  auto* header = new QLabel(text);
  header->setStyleSheet(
      QStringLiteral("font-size:11px;font-weight:600;letter-spacing:.06em;margin-top:8px;"));
  panel->addWidget(header);
}

// A program closed for an update starts again after its subscription's next
// sync only when a new build is in place by then (the install record names
// another build than when the program was closed); the program then runs on
// it. Otherwise it stays closed, and the user learns that it was not updated
// and why, so that no second copy starts beside one that still holds the
// folder.
void Launcher::relaunchAfterUpdate(const QString& subName) {
  if (!pendingRelaunches.contains(subName)) return;
  const SyncEnd end = syncEnds.take(subName);
  if (relaunchAfterNextSync_.remove(subName)) {
    // The sync that ran while the program was closed may have started before
    // it was; the program waits for the one queued now.
    ctx.scheduler->enqueue(subName, false);
    return;
  }
  const RunningLaunch closed = pendingRelaunches.take(subName);
  const QString before = buildsAtClose.take(subName);
  // The update has ended, whether or not the program starts again.
  emit statusMessageEnded(closingMessages.take(subName));
  const quillbeck::Config config = ctx.config->read();
  const quillbeck::Subscription* subscription = config.findSubscription(subName);
  const QString dir = subscription ? subscription->dir : QString();
  const QString installed = dir.isEmpty() ? QString() : quillbeck::installedBuild(dir);
  if (installed.isEmpty() || installed == before) {
    emit notUpdated(subName, whyNotUpdated(end, dir));
    return;
  }
  quillbeck::ResolvedLaunch resolved;
  resolved.ok = true;
  resolved.program = closed.program;
  resolved.workingDir = closed.workingDir;
  resolved.arguments = closed.arguments;
  resolved.isExecutable = true;
  RunningLaunch again;
  if (!startResolvedLaunch(resolved, closed.label, &again, nullptr) || !again.process) return;
  runningLaunches().add(subName, again);
  emit notifyRelaunched(subName);
}

QString Launcher::whyNotUpdated(const SyncEnd& end, const QString& dir) {
  if (dir.isEmpty()) return QStringLiteral("it is no longer subscribed");
  if (end.outcome == QLatin1String("blocked")) {
    // The sync says only that files are in use: name what uses them.
    const QString holders =
        describeHolders(platform::processesUsing(QFile::encodeName(dir).toStdString()));
    if (!holders.isEmpty()) {
      return QStringLiteral("%1 still holds %2").arg(holders, QDir::toNativeSeparators(dir));
    }
  }
  if (!end.detail.isEmpty()) return end.detail;
  return QStringLiteral("its sync installed no new build");
}

void Launcher::closeRunningApp(const QString& subName) {
  if (!pendingAppUpdates_.contains(subName)) return;
  // The close of another program processes events while it waits: this one
  // follows it.
  if (!closing_.isEmpty()) {
    if (subName != closing_ && !closeRequests_.contains(subName)) closeRequests_.append(subName);
    return;
  }
  const QString name = subName;
  // Looked at right before the program is closed: a program whose
  // subscription went meanwhile would not be updated, only ended.
  if (!runningLaunches().contains(name) || !ctx.config->read().findSubscription(name)) {
    withdrawAppUpdateOffer(name);
    closeNextRequested();
    return;
  }
  closing_ = name;
  const RunningLaunch entry = runningLaunches().value(name);
  const QString closing = QStringLiteral("Closing %1 to apply the update\u2026").arg(name);
  emit statusMessage(closing);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool closed = !entry.process || closeProcessWindows(*entry.process, kPoliteCloseMs);
  QApplication::restoreOverrideCursor();
  runningLaunches().remove(name);
  closing_.clear();
  if (!closed) {
    emit statusMessageEnded(closing);
    QMessageBox::warning(dialogParent, QStringLiteral("Update & restart"),
                         QStringLiteral("Couldn't close %1 automatically. Close it yourself and "
                                        "it'll update on the next sync.")
                             .arg(name));
    closeNextRequested();
    return;
  }
  pendingRelaunches.insert(name, entry);
  closingMessages.insert(name, closing);
  {
    const quillbeck::Config config = ctx.config->read();
    const quillbeck::Subscription* subscription = config.findSubscription(name);
    buildsAtClose.insert(name, subscription && !subscription->dir.isEmpty()
                                   ? quillbeck::installedBuild(subscription->dir)
                                   : QString());
  }
  if (ctx.scheduler->isRunning(name)) relaunchAfterNextSync_.insert(name);
  withdrawAppUpdateOffer(name);
  ctx.scheduler->enqueue(name, false);
  closeNextRequested();
}

void Launcher::closeNextRequested() {
  if (closeRequests_.isEmpty()) return;
  // After this close has returned to the event loop: the box of a failed
  // one is answered first.
  QTimer::singleShot(0, this, [this] {
    while (closing_.isEmpty() && !closeRequests_.isEmpty()) {
      // One whose offer went meanwhile (its program ended) is passed over.
      const QString next = closeRequests_.takeFirst();
      if (!pendingAppUpdates_.contains(next)) continue;
      closeRunningApp(next);
      return;
    }
  });
}
