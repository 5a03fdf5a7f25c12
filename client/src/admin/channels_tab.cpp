// The Channels tab: the server's channels on the left, the selected
// channel's page on the right with what can be done with it, a toolbar with
// the same actions, and the dialogs that create, promote and delete.
#include "admin/channels_tab.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "admin/admin_helpers.h"
#include "admin/launch_target_editor.h"
#include "admin/people/checklists.h"
#include "admin/people/people_helpers.h"
#include "common/byte_size.h"
#include "quillbeck/requests.h"
#include "ui/engine_badge.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

// Each name is escaped before joining, so a group called <qa> is displayed as written instead of
// being read as a tag. Callers put the result into row descriptions as it is and must not escape
// it again.
QString escapedList(const QStringList& names) {
  QStringList escaped;
  for (const QString& name : names) escaped << name.toHtmlEscaped();
  return escaped.join(QStringLiteral(", "));
}

}  // namespace

// buildAdminChannels uses the base's `record`, so it runs in the body, once RecordTab has been
// constructed.
ChannelsTab::ChannelsTab(AdminPage& page_) : RecordTab(page_, 200, 10) { buildAdminChannels(); }

void ChannelsTab::buildAdminChannels() {
  adminChannelsList = record.list;
  adminChannelsToolbar = record.toolbar;
  adminChannelPage = record.page;
  adminChannelPageLayout = record.pageLayout;
  // The signal also fires when code changes the current row, and with -1 when no row is left. The
  // slot ignores the row number and asks the list for its current item.
  connect(adminChannelsList, &QListWidget::currentRowChanged, this,
          &ChannelsTab::populateAdminChannel);
  addListCreateButton(record.column, QStringLiteral("+ Create channel"), this,
                      [this] { adminCreateChannel(); });
}

// The toolbar is first redrawn from the records at hand; showChannels redraws it when the server's
// answer is in.
void ChannelsTab::refresh() {
  updateAdminChannelToolbar();
  refreshAdminChannels();
}

// `select` names the channel to make current after the reload; empty asks for no particular row.
// It is captured by value because the answer arrives after this call has returned.
void ChannelsTab::refreshAdminChannels(const QString& select) {
  readList<quillbeck::ChannelListRecord>(
      quillbeck::api::channels(),
      [this, select](const quillbeck::ChannelListRecord& answer) { showChannels(answer, select); });
}

void ChannelsTab::showChannels(const quillbeck::ChannelListRecord& answer, const QString& select) {
  // The answer is const, so the sort works on a copy.
  QList<quillbeck::ChannelRecord> rows = answer.channels;
  std::sort(rows.begin(), rows.end(), lessByChannel);
  // The callback holds references to `rows` and other locals, so reloadList has to run it before
  // this method returns.
  reloadList([&] {
    // Emptied first, so that a channel deleted on the server has no record left for listedChannel
    // to find. Every pointer handed out by listedChannel before this point is invalid from here
    // on.
    adminChannelRecords.clear();
    const QIcon globe = makeGlobeIcon();
    const QIcon blank = makeBlankIcon16();
    for (const quillbeck::ChannelRecord& row : rows) {
      // The record goes in before its row, so whatever reacts to the new row can already look it
      // up.
      adminChannelRecords.insert(row.channel, row);
      QListWidgetItem* item = addListRow(row.channel, row.channel);
      // Private channels get a blank icon and not none, which keeps their names in line with the
      // public ones.
      item->setIcon(row.isPublic ? globe : blank);
      // Kept in a role apart from Qt::UserRole, which the other methods read back as the channel's
      // name.
      item->setData(Qt::UserRole + 3, engineIcon(row.engine));
    }
  });
  // Selecting has to wait until the rows are rebuilt: a channel just created has no row before
  // that.
  if (!select.isEmpty()) selectRowByKey(adminChannelsList, select);
  // The same row may still be current while its visibility or engine has changed, and the actions
  // depend on both.
  updateAdminChannelToolbar();
}

// Gathers what the selected channel's page needs in two server reads, one after the other: the
// groups, then the users. Only when both are in does showChannelPage replace the old page, so it
// is never drawn half filled.
void ChannelsTab::populateAdminChannel() {
  if (!adminChannelPageLayout) return;
  // Raised before anything can return, so that losing the selection also outdates answers still on
  // their way. If A is selected as generation 1 and then B as 2, A's late answer compares 1 with 2
  // and is dropped.
  const quint64 generation = ++adminChannelPageGeneration;
  const QListWidgetItem* item = adminChannelsList ? adminChannelsList->currentItem() : nullptr;
  if (!item) {
    clearAdminPage(adminChannelPageLayout);
    auto* label = new QLabel(adminChannelsList && adminChannelsList->count() == 0
                                 ? QStringLiteral("No channels yet — Create channel.")
                                 : QStringLiteral("Select a channel."));
    adminChannelPageLayout->addWidget(label);
    adminChannelPageLayout->addStretch();
    updateAdminChannelToolbar();
    return;
  }
  // Copied out of the tab's records: the look-ups below wait for the server,
  // and the list may be reloaded meanwhile.
  const QString channel = item->data(Qt::UserRole).toString();
  // Without a listed record the page works from a default one, and its name still comes from the
  // row.
  const quillbeck::ChannelRecord* listed = listedChannel(channel);
  const quillbeck::ChannelRecord row = listed ? *listed : quillbeck::ChannelRecord();
  // Leaves the page as it stands. The generation is already raised, so an earlier rebuild cannot
  // draw on it either.
  if (!listIsCurrent()) return;
  page.adminGroupsWithChannel(
      channel, this, [this, generation, channel, row](const QStringList& groups) {
        page.adminRead<quillbeck::UserListRecord>(
            quillbeck::api::users(), this,
            [this, generation, channel, row, groups](bool, const quillbeck::UserListRecord& users,
                                                     const AdminAnswer&) {
              // A newer rebuild owns the page, or the list is another server's.
              if (generation != adminChannelPageGeneration || !listIsCurrent()) return;
              // One pass over the users fills both lists. The two are independent, so a publisher
              // who also follows the channel appears in both.
              QStringList direct;
              QStringList publishers;
              for (const quillbeck::UserRecord& user : users.users) {
                if (user.follows.contains(channel)) direct << user.name;
                // Both conditions count: a user whose channels name this one but who has another
                // role is not listed as a publisher.
                if (user.role == QLatin1String("publisher") && user.channels.contains(channel))
                  publishers << user.name;
              }
              showChannelPage(channel, row, groups, direct, publishers);
            });
      });
}

void ChannelsTab::showChannelPage(const QString& channel, const quillbeck::ChannelRecord& row,
                                  const QStringList& groups, const QStringList& direct,
                                  const QStringList& publishers) {
  // Draws only from its arguments and waits for nothing. The old widgets go first, and the rows
  // then appear in the order in which they are added.
  clearAdminPage(adminChannelPageLayout);
  adminChannelPageLayout->addWidget(makeAdminPageTitle(channel));

  const QString& build = row.build;
  const bool isPublic = row.isPublic;
  // Any engine other than "varn" is shown as Wendle, the empty one included, which is what
  // adminCreateChannel sends for a Wendle channel.
  const bool varn = row.engine == QLatin1String("varn");
  adminChannelPageLayout->addWidget(makeAdminFactLine(
      (build.isEmpty() ? QStringLiteral("Current build: (no build yet)")
                       : QStringLiteral("Current build: %1").arg(build)) +
      (isPublic ? QStringLiteral("  ·  Public — readable without a token")
                : QStringLiteral("  ·  Private")) +
      QStringLiteral("  ·  ") +
      (varn ? QStringLiteral("Varn (delta)") : QStringLiteral("Wendle (files)"))));

  auto* heading = new QLabel(QStringLiteral("<b>What you can do with this channel</b>"));
  heading->setTextFormat(Qt::RichText);
  heading->setContentsMargins(0, 16, 0, 2);
  adminChannelPageLayout->addWidget(heading);

  addLaunchTargetSummary(channel, row.launchTargets);
  // A Varn channel's builds live in the bucket: a whole-file build promoted
  // there would turn it into another channel.
  if (varn) {
    // Key and link text are empty because this row only informs; there is no action to start from
    // it.
    addChannelActionRow(channel, QStringLiteral("Publish a build"),
                        QStringLiteral("Builds of a Varn channel are pushed with quillbeck-varn "
                                       "push; subscribers get each push on their next sync."),
                        QString(), QString());
  } else {
    addChannelActionRow(
        channel, QStringLiteral("Promote a build"),
        QStringLiteral("Point this channel at a build; subscribers move to it on their next sync."),
        QStringLiteral("promote"), QStringLiteral("Promote…"));
  }
  // The key names the state to reach and not a toggle: a public channel offers "public:false"
  // under "Make private". A click therefore does what its link said, even if the channel's state
  // has changed since the page was drawn.
  addChannelActionRow(channel, QStringLiteral("Visibility"),
                      QStringLiteral("Currently %1. Public channels are readable without a token.")
                          .arg(isPublic ? QStringLiteral("public") : QStringLiteral("private")),
                      isPublic ? QStringLiteral("public:false") : QStringLiteral("public:true"),
                      isPublic ? QStringLiteral("Make private") : QStringLiteral("Make public"));
  // The names pass through escapedList, here and in the two rows below, because they come from the
  // server and end up in the description's text.
  addChannelActionRow(
      channel, QStringLiteral("Subscribers (groups)"),
      groups.isEmpty() ? QStringLiteral("No group gets this channel yet.")
                       : QStringLiteral("Members of %1 auto-subscribe.").arg(escapedList(groups)),
      QStringLiteral("groups"), QStringLiteral("Assign groups…"));
  addChannelActionRow(channel, QStringLiteral("Subscribers (users)"),
                      direct.isEmpty()
                          ? QStringLiteral("No user is assigned directly.")
                          : QStringLiteral("Assigned directly: %1.").arg(escapedList(direct)),
                      QStringLiteral("users"), QStringLiteral("Assign users…"));
  addChannelActionRow(channel, QStringLiteral("Publishers"),
                      publishers.isEmpty()
                          ? QStringLiteral("Only admins may push here so far.")
                          : QStringLiteral("May push and promote (besides admins): %1.")
                                .arg(escapedList(publishers)),
                      QStringLiteral("publishers"), QStringLiteral("Assign publishers…"));
  addChannelActionRow(channel, QStringLiteral("Delete"),
                      QStringLiteral("Remove this channel; its builds stay on the server."),
                      QStringLiteral("delete"), QStringLiteral("Delete"));
  // The stretch takes up the spare height, so the rows stay together at the top.
  adminChannelPageLayout->addStretch();
  updateAdminChannelToolbar();
}

// The key has to be one that runChannelAction compares against, letter for letter; a key it does
// not know does nothing.
void ChannelsTab::addChannelActionRow(const QString& channel, const QString& title,
                                      const QString& description, const QString& key,
                                      const QString& linkText) {
  addActionRow(channel, title, description, key, linkText);
}

// The result points into adminChannelRecords, which showChannels clears on each reload. Callers
// copy what they need before they wait for the server or open a dialog, and test for null because
// the channel may not be listed.
const quillbeck::ChannelRecord* ChannelsTab::listedChannel(const QString& channel) const {
  return findListed(adminChannelRecords, channel);
}

void ChannelsTab::addLaunchTargetSummary(const QString& channel,
                                         const QList<quillbeck::LaunchTargetRecord>& targets) {
  if (!adminChannelPageLayout) return;
  // The whole summary is one HTML string in a single label. Text from the record, that is label,
  // exe and arguments, is escaped as it is added; the rest is fixed markup and theme colours.
  QString html = QStringLiteral(
                     "what subscribers can run after syncing (they can add their own, but not "
                     "edit yours). <a href='launch' style='%1'>Configure…</a>")
                     .arg(adminLinkStyle());
  // Remembers whether a star was drawn, so that the line explaining it appears only when there is
  // one to explain.
  bool anyPrimary = false;
  const QString muted = mutedColour();
  if (targets.isEmpty()) {
    html += QStringLiteral(
                "<br>&nbsp;&nbsp;<span style='color:%1'>None set yet — subscribers see no Run "
                "button.</span>")
                .arg(muted);
  }
  for (const quillbeck::LaunchTargetRecord& target : targets) {
    const bool primary = target.primary;
    anyPrimary |= primary;
    html += QStringLiteral("<br>&nbsp;&nbsp;");
    // A primary target gets a star in the link colour, any other a small hollow bullet in the
    // muted colour.
    html += primary ? QStringLiteral("<span style='color:%1'>&#9733;</span> ").arg(linkColour())
                    : QStringLiteral("<span style='color:%1'>&#9702;</span> ").arg(muted);
    html += QStringLiteral("<b>%1</b>").arg(target.label.toHtmlEscaped());
    html += QStringLiteral(" &nbsp;<span style='color:%1;font-family:Consolas,monospace'>%2</span>")
                .arg(muted, target.exe.toHtmlEscaped());
    const QString& args = target.args;
    // Skipped when empty, so that no blank styled span trails the program's name.
    if (!args.isEmpty()) {
      html += QStringLiteral(" <span style='color:%1;font-family:Consolas,monospace'>%2</span>")
                  .arg(muted, args.toHtmlEscaped());
    }
  }
  if (anyPrimary) {
    html += QStringLiteral(
                "<br>&nbsp;&nbsp;<span style='color:%1'>&#9733; = the one-click Run target</span>")
                .arg(muted);
  }
  // The summary is a row without a link of its own; "Configure…" is in it.
  QLabel* label = makeAdminActionRow(QStringLiteral("Launch targets"), html, {}, {});
  // The handler ignores the link's target, so any link added to this text would open the editor
  // too. The channel is captured by value, since the click comes long after this call.
  connect(label, &QLabel::linkActivated, this,
          [this, channel](const QString&) { adminEditLaunchTargets(channel); });
  adminChannelPageLayout->addWidget(label);
}

// Turns a row's key into the matching handler. The keys are those that showChannelPage gives its
// rows, so a new row needs a branch here as well. Unknown and empty keys fall through without
// effect.
void ChannelsTab::runChannelAction(const QString& channel, const QString& key) {
  if (key == QLatin1String("public:true")) {
    adminSetChannelPublic(channel, true);
  } else if (key == QLatin1String("public:false")) {
    adminSetChannelPublic(channel, false);
  } else if (key == QLatin1String("delete")) {
    adminDeleteChannel(channel);
  } else if (key == QLatin1String("promote")) {
    adminPromoteOnChannel(channel);
  } else if (key == QLatin1String("groups")) {
    adminAssignChannelGroups(channel);
  } else if (key == QLatin1String("users")) {
    adminAssignChannelUsers(channel);
  } else if (key == QLatin1String("publishers")) {
    adminAssignChannelPublishers(channel);
  } else if (key == QLatin1String("launch")) {
    adminEditLaunchTargets(channel);
  }
}

// Rebuilds the toolbar from nothing each time, because the actions carry the channel's name and
// visibility in their captures. It has to run whenever the selection or the listed record changes,
// or the buttons would act on the earlier channel.
void ChannelsTab::updateAdminChannelToolbar() {
  if (!adminChannelsToolbar) return;
  adminChannelsToolbar->clear();
  const QListWidgetItem* item = adminChannelsList ? adminChannelsList->currentItem() : nullptr;
  // With no row selected the name is empty and `listed` is null. The actions are still added, but
  // disabled, so the toolbar does not disappear.
  const QString channel = item ? item->data(Qt::UserRole).toString() : QString();
  const quillbeck::ChannelRecord* listed = item ? listedChannel(channel) : nullptr;
  const bool isPublic = listed && listed->isPublic;
  const bool varn = listed && listed->engine == QLatin1String("varn");
  // Only this method calls `add`, so it may capture by reference. The handlers given to it outlive
  // the call and therefore capture `channel` by value.
  const auto add = [&](const QString& text, const std::function<void()>& run) {
    addToolbarAction(text, item != nullptr, run);
  };
  add(QStringLiteral("Launch targets…"), [this, channel] { adminEditLaunchTargets(channel); });
  // A selected channel without a record counts as not Varn and gets this button;
  // adminPromoteOnChannel then returns, as it finds no record.
  if (!varn) {
    add(QStringLiteral("Promote build…"), [this, channel] { adminPromoteOnChannel(channel); });
  }
  // Text and effect come from the same `isPublic`, so the button does what it says: with true it
  // reads "Make private" and passes false.
  add(isPublic ? QStringLiteral("Make private") : QStringLiteral("Make public"),
      [this, channel, isPublic] { adminSetChannelPublic(channel, !isPublic); });
  add(QStringLiteral("Assign groups…"), [this, channel] { adminAssignChannelGroups(channel); });
  add(QStringLiteral("Assign users…"), [this, channel] { adminAssignChannelUsers(channel); });
  add(QStringLiteral("Assign publishers…"),
      [this, channel] { adminAssignChannelPublishers(channel); });
  add(QStringLiteral("Delete"), [this, channel] { adminDeleteChannel(channel); });
}

// Asks for name and engine in a modal dialog, then sends the creation. The dialog lives on the
// stack and owns its widgets through the layout, so the fields can still be read after exec
// returns.
void ChannelsTab::adminCreateChannel() {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Create channel"));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QStringLiteral("Channel name:")));
  auto* name = new QLineEdit;
  name->setPlaceholderText(QStringLiteral("e.g. nightly, qa, latest"));
  layout->addWidget(name);
  auto* engineLabel = new QLabel(QStringLiteral("Engine:"));
  engineLabel->setContentsMargins(0, 8, 0, 0);
  layout->addWidget(engineLabel);
  // Radio buttons with the same parent exclude each other. With this one checked at the start, one
  // engine is always chosen, and testing `varn` alone is enough later.
  auto* wendle =
      new QRadioButton(QStringLiteral("Wendle (files) - full-file transfer, the default"));
  wendle->setChecked(true);
  layout->addWidget(wendle);
  auto* varn = new QRadioButton(QStringLiteral("Varn (delta) - chunk-level delta downloads"));
  layout->addWidget(varn);
  auto* hint = new QLabel(QStringLiteral(
      "The engine cannot be changed later. Varn channels are served from the server's Varn "
      "storage (varn.json) - syncing one needs that configured; creating it here does not."));
  hint->setObjectName(QStringLiteral("dlgHint"));
  hint->setWordWrap(true);
  layout->addWidget(hint);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Create"));
  // The button box only emits signals; these connections are what closes the dialog.
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  name->setFocus();
  if (dialog.exec() != QDialog::Accepted) return;

  // Spaces around the name are dropped. If nothing remains, the method ends without a message and
  // nothing is sent.
  const QString channel = name->text().trimmed();
  if (channel.isEmpty()) return;
  const QString engine = varn->isChecked() ? QStringLiteral("varn") : QString();
  // The reload is given the new name, so showChannels makes the new channel the current row and
  // its page opens.
  page.adminChange(QStringLiteral("Create channel"), quillbeck::api::createChannel(channel, engine),
                   this, [this, channel] { refreshAdminChannels(channel); });
}

void ChannelsTab::adminPromoteOnChannel(const QString& channel) {
  const quillbeck::ChannelRecord* listed = listedChannel(channel);
  // Page and toolbar already leave promotion out for Varn channels; testing here as well covers
  // every way into this method.
  if (!listed || listed->engine == QLatin1String("varn")) return;
  // The channel as it is when the dialog opens: the promotion names that
  // version, so that a build another admin promoted meanwhile is never
  // replaced unseen. A list that cannot be read, or whose answer does not
  // parse, offers no builds.
  page.adminFetch<quillbeck::ChannelRecord>(
      QStringLiteral("Promote a build"), quillbeck::api::channel(channel), this,
      [this, channel](const quillbeck::ChannelRecord& read) {
        // The builds are read after the channel, and the version travels along in the capture. A
        // promotion that slips in between the two reads makes that version stale; it is not
        // silently adopted.
        page.adminRead<quillbeck::BuildListRecord>(
            quillbeck::api::builds(), this,
            [this, channel, version = read.etag](bool, const quillbeck::BuildListRecord& answer,
                                                 const AdminAnswer&) {
              promoteOnChannel(channel, version, answer.builds);
            });
      });
}

// Offers the builds in a dialog and promotes the chosen one against `version`, the channel's state
// read before the dialog opened. The list is taken by value, so it can be sorted in place.
void ChannelsTab::promoteOnChannel(const QString& channel, const QString& version,
                                   QList<quillbeck::BuildRecord> builds) {
  if (builds.isEmpty()) {
    QMessageBox::information(this, QStringLiteral("Promote a build"),
                             QStringLiteral("No finalized builds on this server yet — push one "
                                            "first."),
                             QMessageBox::Ok);
    return;
  }
  std::sort(builds.begin(), builds.end(), greaterByBuild);

  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Promote a build"));
  dialog.setMinimumWidth(600);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* intro = new QLabel(QStringLiteral("Point <b>%1</b> at a finished build. Subscribers move "
                                          "to it on their next sync.")
                               .arg(channel.toHtmlEscaped()));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* list = new QListWidget;
  layout->addWidget(list, 1);
  QListWidgetItem* current = nullptr;
  for (const quillbeck::BuildRecord& build : builds) {
    const QString& id = build.build;
    const QStringList& channels = build.channels;
    const qint64 size = build.totalSize;
    QString text =
        QStringLiteral("%1   ·   %2   ·   %3 files").arg(id, build.createdAt).arg(build.fileCount);
    // The size is left out when it is zero or less, so the row does not claim a size of nothing.
    if (size >= 1) text += QStringLiteral("   ·   %1").arg(formatByteSize(size));
    // A build that qa and latest point at reads "— current on this channel" when the dialog is for
    // qa, and "→ qa, latest" when it is for nightly. One on no channel gets neither.
    const bool onThis = channels.contains(channel);
    if (onThis) {
      text += QStringLiteral("   — current on this channel");
    } else if (!channels.isEmpty()) {
      text += QStringLiteral("   → %1").arg(channels.join(QStringLiteral(", ")));
    }
    const bool disabled = build.disabled;
    if (disabled) text += QStringLiteral("   (disabled)");
    auto* item = new QListWidgetItem(text, list);
    item->setData(Qt::UserRole, id);
    // A disabled build stays visible but cannot be picked with a click. It can still become the
    // current item through setCurrentItem below.
    if (disabled) item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
    // If several builds name this channel, the first in the sorted order is preselected.
    if (onThis && !current) current = item;
  }
  if (current) {
    list->setCurrentItem(current);
  } else {
    // Explicitly none, so that focusing the list does not pick the first row.
    list->setCurrentIndex(QModelIndex());
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Promote"));
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return;
  const QListWidgetItem* chosen = list->currentItem();
  // The Promote button is enabled whatever the list shows, so the choice is checked here. Nothing
  // is sent when no row is current, or when the current one is a disabled build, such as a
  // preselected one.
  if (!chosen || !(chosen->flags() & Qt::ItemIsEnabled)) return;

  // The id is read from the item's data, since its text also holds date, file count and remarks.
  const QString build = chosen->data(Qt::UserRole).toString();
  page.adminPromote(QStringLiteral("Promote a build"), channel, build, version,
                    QStringLiteral("Nothing was promoted. The tab shows the channel as it is now."),
                    this, [this] { refreshAdminChannels(); });
}

void ChannelsTab::adminSetChannelPublic(const QString& channel, bool makePublic) {
  // Over the channel as listed: one another admin changed since (made
  // public or private, deleted and made again) is shown as it is now first.
  const quillbeck::ChannelRecord* listed = listedChannel(channel);
  // The hold is taken before the request goes out. Both ways to end it are passed along: the
  // reload in one callback and release in the other.
  holdUntilReload();
  page.adminChangeAsRead(
      QStringLiteral("Change visibility"),
      quillbeck::api::setChannelPublic(
          channel, makePublic ? QStringLiteral("true") : QStringLiteral("false")),
      listed ? listed->etag : QString(),
      QStringLiteral("Nothing was changed. The list shows the channel as it is now."), this,
      [this] { refreshAdminChannels(); }, [this] { release(); }, AdminPage::channelCheck(channel));
}

void ChannelsTab::adminDeleteChannel(const QString& channel) {
  const QString words = QStringLiteral("Delete channel");
  // The channel as the list shows it, the one the person asks to delete:
  // only that version goes, so that a channel another admin changed since
  // (promoted, made public, deleted and made again under the name with its
  // groups) stays.
  const quillbeck::ChannelRecord* listed = listedChannel(channel);
  if (!listed) return;
  // Copied before the question is asked: the list can be reloaded while the dialog is open, and
  // `listed` would then point at a record that is gone.
  const QString version = listed->etag;
  if (!confirmAction(this, words,
                     QStringLiteral("Delete channel '%1'? Builds are kept; it is unassigned from "
                                    "all groups.")
                         .arg(channel),
                     QStringLiteral("Delete channel")))
    return;
  // Taken only after the person has agreed. Declining returns above, where neither callback would
  // exist to end the hold.
  holdUntilReload();
  page.adminChangeAsRead(
      words, quillbeck::api::deleteChannel(channel), version,
      QStringLiteral("Nothing was deleted. The list shows the channel as it is now."), this,
      [this] { refreshAdminChannels(); }, [this] { release(); }, AdminPage::channelCheck(channel));
}

// The shared checklist code does the dialog and the saving. This tab adds the reload, because the
// page's group row is built from what the server holds.
void ChannelsTab::adminAssignChannelGroups(const QString& channel) {
  assignChannelGroups(*this, channel, [this] { refreshAdminChannels(); });
}

// The reload matters here because the Publishers row is worked out from the users' roles and
// channels, not from the channel's own record.
void ChannelsTab::adminAssignChannelPublishers(const QString& channel) {
  assignChannelPublishers(*this, channel, [this] { refreshAdminChannels(); });
}

// Concerns users who follow the channel themselves; those who get it through a group belong to
// adminAssignChannelGroups.
void ChannelsTab::adminAssignChannelUsers(const QString& channel) {
  assignChannelUsers(*this, channel, [this] { refreshAdminChannels(); });
}

void ChannelsTab::adminEditLaunchTargets(const QString& channel) {
  const quillbeck::ChannelRecord* listed = listedChannel(channel);
  // The engine is copied out of the record, so the editor does not depend on a pointer that the
  // next reload invalidates. It is empty when the channel is not listed.
  const QString listedEngine = listed ? listed->engine : QString();
  editChannelLaunchTargets(page, this, channel, listedEngine, [this] { refreshAdminChannels(); });
}
