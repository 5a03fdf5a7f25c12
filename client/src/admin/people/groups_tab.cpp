// The Groups tab: the server's groups on the left with their channel and
// member counts, the selected group's channels and members on the right,
// each with a Remove link, and a toolbar with the group's actions.
#include "admin/people/groups_tab.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "admin/admin_helpers.h"
#include "admin/people/checklists.h"
#include "admin/people/people_helpers.h"
#include "quillbeck/api_client.h"
#include "ui/small_widgets.h"

namespace {

// The text goes into the markup as it stands, unescaped, so pass fixed words here and never a name
// from the server. The href only has to exist for QLabel to treat the words as a link.
QString linkHtml(const QString& text) {
  return QStringLiteral("<a href='x' style='%1'>%2</a>").arg(adminLinkStyle(), text);
}

// A rich-text label whose link runs `run` (the link's target means nothing).
QLabel* makeRunLinkLabel(QObject* context, const QString& html, const std::function<void()>& run) {
  // The label starts without a parent; the layout it is added to gives it one, and with that an
  // owner.
  auto* label = new QLabel(html);
  label->setTextFormat(Qt::RichText);
  // QLabel emits linkActivated only while it does not open links itself, so this must stay false
  // for run to be called.
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // The connection ends with context, so a click can't reach a tab that is gone. The lambda keeps
  // its own copy of run, which outlives the caller's temporary.
  QObject::connect(label, &QLabel::linkActivated, context, [run](const QString&) { run(); });
  return label;
}

}  // namespace

GroupsTab::GroupsTab(AdminPage& page_) : RecordTab(page_, 200, 8) {
  // These four point at widgets the RecordTab base has already built; they are second names for
  // the same objects, not new ones.
  adminGroupsList = record.list;
  adminGroupsToolbar = record.toolbar;
  adminGroupPage = record.page;
  adminGroupPageLayout = record.pageLayout;
  // Each change of the current row rebuilds the right-hand page, and populateAdminGroup in turn
  // rebuilds the toolbar.
  connect(adminGroupsList, &QListWidget::currentRowChanged, this, &GroupsTab::populateAdminGroup);
  addListCreateButton(record.column, QStringLiteral("+ Create group"), this,
                      [this] { adminCreateGroup(); });
}

void GroupsTab::refreshAdminGroups(const QString& select) {
  readList<quillbeck::GroupListRecord>(quillbeck::api::groups(),
                                       [this, select](const quillbeck::GroupListRecord& answer) {
                                         // The rows must be filled before one is selected: a group
                                         // just created has no row until this answer is shown.
                                         showGroups(answer);
                                         if (!select.isEmpty())
                                           selectRowByKey(adminGroupsList, select);
                                       });
}

void GroupsTab::showGroups(const quillbeck::GroupListRecord& answer) {
  // A copy, because the answer is const and the sort works in place.
  QList<quillbeck::GroupRecord> rows = answer.groups;
  std::sort(rows.begin(), rows.end(), lessByName<quillbeck::GroupRecord>);
  reloadList([&] {
    // Records and rows are refilled in the same pass, so that the name stored in a row finds its
    // record in listedGroup. Pointers handed out by listedGroup before this point are no longer
    // valid.
    adminGroupRecords.clear();
    for (const quillbeck::GroupRecord& row : rows) {
      adminGroupRecords.insert(row.name, row);
      // The group's name serves as both the row's text and its key. The counts go under a separate
      // role: 3 channels and 12 members give "3 ch · 12 mem".
      addListRow(row.name, row.name)
          ->setData(
              Qt::UserRole + 2,
              QStringLiteral("%1 ch · %2 mem").arg(row.channels.size()).arg(row.members.size()));
    }
  });
}

void GroupsTab::populateAdminGroup() {
  if (!adminGroupPageLayout) return;
  // The old page goes first, whichever branch follows, since both append to the same layout.
  clearAdminPage(adminGroupPageLayout);
  const QListWidgetItem* item = adminGroupsList ? adminGroupsList->currentItem() : nullptr;
  // Without a current row the page holds one hint, worded by whether the list is empty or merely
  // has nothing selected. The toolbar is still rebuilt before returning, so that it drops the
  // actions of the previous group.
  if (!item) {
    auto* label = new QLabel(adminGroupsList && adminGroupsList->count() == 0
                                 ? QStringLiteral("No groups yet — Create group.")
                                 : QStringLiteral("Select a group."));
    adminGroupPageLayout->addWidget(label);
    adminGroupPageLayout->addStretch();
    updateAdminGroupToolbar();
    return;
  }
  const quillbeck::GroupRecord* listed = listedGroup(item->data(Qt::UserRole).toString());
  // A copy of the record, or a default one when the name isn't listed, so the code below needs no
  // null checks. The references that follow point into this local; the link lambdas capture the
  // strings by value and so remain usable after the function returns.
  const quillbeck::GroupRecord record = listed ? *listed : quillbeck::GroupRecord();
  const QString& group = record.name;
  const QStringList& channels = record.channels;
  const QStringList& members = record.members;

  adminGroupPageLayout->addWidget(makeAdminPageTitle(group));
  adminGroupPageLayout->addWidget(makeAdminFactLine(
      record.ssoManaged
          ? QStringLiteral("Managed by SSO: membership is set from your identity provider at "
                           "every sign-in (Admin > SSO mapping). Channels are assigned here as "
                           "usual.")
          : QStringLiteral("A group ties channels to people: every member auto-subscribes to "
                           "the group's channels.")));

  addGroupPageHeading(QStringLiteral("Channels (%1)").arg(channels.size()));
  for (const QString& channel : channels)
    addGroupPageItem(channel,
                     [this, group, channel] { adminUnassignGroupChannel(group, channel); });
  if (channels.isEmpty()) addGroupPageNote(QStringLiteral("No channels assigned yet."));
  addGroupPageLink(QStringLiteral("Manage channels…"),
                   [this, group] { adminManageGroupChannels(group); });

  addGroupPageHeading(QStringLiteral("Members (%1)").arg(members.size()));
  for (const QString& member : members)
    addGroupPageItem(member, [this, group, member] { adminRemoveGroupMember(group, member); });
  if (members.isEmpty()) addGroupPageNote(QStringLiteral("No members yet."));
  addGroupPageLink(QStringLiteral("Manage members…"),
                   [this, group] { adminManageGroupMembers(group); });

  // Only the first part is a link; the words after the dash are plain text in the same label.
  QLabel* deleteLine =
      makeRunLinkLabel(this,
                       linkHtml(QStringLiteral("Delete group…")) +
                           QStringLiteral(" — members lose its channels on their next sync."),
                       [this, group] { adminDeleteGroup(group); });
  deleteLine->setWordWrap(true);
  deleteLine->setContentsMargins(0, 14, 0, 0);
  adminGroupPageLayout->addWidget(deleteLine);
  adminGroupPageLayout->addStretch();
  updateAdminGroupToolbar();
}

// The title is placed inside markup unescaped; callers pass fixed words and a count.
void GroupsTab::addGroupPageHeading(const QString& title) {
  if (!adminGroupPageLayout) return;
  auto* label = new QLabel(QStringLiteral("<b>%1</b>").arg(title));
  label->setTextFormat(Qt::RichText);
  label->setContentsMargins(0, 12, 0, 2);
  adminGroupPageLayout->addWidget(label);
}

void GroupsTab::addGroupPageNote(const QString& text) {
  if (!adminGroupPageLayout) return;
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  adminGroupPageLayout->addWidget(label);
}

void GroupsTab::addGroupPageItem(const QString& name, const std::function<void()>& onRemove) {
  if (!adminGroupPageLayout) return;
  // The name is escaped because the label is rich text: "R&D <new>" appears as typed. The link is
  // appended after the escaping, or its tags would show as text.
  QLabel* label = makeRunLinkLabel(
      this, name.toHtmlEscaped() + QStringLiteral("  ") + linkHtml(QStringLiteral("Remove")),
      onRemove);
  adminGroupPageLayout->addWidget(label);
}

void GroupsTab::addGroupPageLink(const QString& text, const std::function<void()>& onClick) {
  if (!adminGroupPageLayout) return;
  QLabel* label = makeRunLinkLabel(this, linkHtml(text), onClick);
  label->setContentsMargins(0, 2, 0, 0);
  adminGroupPageLayout->addWidget(label);
}

void GroupsTab::updateAdminGroupToolbar() {
  if (!adminGroupsToolbar) return;
  // The actions are made anew each time because each lambda holds the group name it was built
  // with; a kept action would act on the group selected earlier.
  adminGroupsToolbar->clear();
  const QListWidgetItem* item = adminGroupsList ? adminGroupsList->currentItem() : nullptr;
  // With no row selected the name is empty, and the three handlers return at once on an empty
  // name.
  const QString group = item ? item->data(Qt::UserRole).toString() : QString();
  const auto add = [&](const QString& text, const std::function<void()>& run) {
    addToolbarAction(text, item != nullptr, run);
  };
  add(QStringLiteral("Manage channels"), [this, group] { adminManageGroupChannels(group); });
  add(QStringLiteral("Manage members"), [this, group] { adminManageGroupMembers(group); });
  add(QStringLiteral("Delete group"), [this, group] { adminDeleteGroup(group); });
}

void GroupsTab::adminCreateGroup() {
  bool accepted = false;
  const QString group =
      QInputDialog::getText(this, QStringLiteral("Create group"), QStringLiteral("Group name:"),
                            QLineEdit::Normal, QString(), &accepted)
          .trimmed();
  // Names are trimmed first, so "  Sales " becomes "Sales" and a name of blanks alone ends like a
  // cancel.
  if (!accepted || group.isEmpty()) return;
  // The new name is passed to the refresh so that the reloaded list selects the created group.
  page.adminChange(QStringLiteral("Create group"), quillbeck::api::createGroup(group), this,
                   [this, group] { refreshAdminGroups(group); });
}

void GroupsTab::adminDeleteGroup(const QString& group) {
  if (group.isEmpty()) return;
  // The version of the group as the person sees it, before the question.
  const quillbeck::GroupRecord* listed = listedGroup(group);
  // The version is copied out of the record before the question is asked: a list reload would
  // leave the listed pointer dangling, while the string stays good.
  const QString version = listed ? listed->etag : QString();
  if (!confirmAction(this, QStringLiteral("Delete group"),
                     QStringLiteral("Delete group '%1'? Members lose its channels on their next "
                                    "sync. Channels and builds are untouched.")
                         .arg(group),
                     QStringLiteral("Delete group")))
    return;
  // Only the group the person saw goes: one another admin changed since
  // stays.
  page.adminChangeAsRead(
      QStringLiteral("Delete group"), quillbeck::api::deleteGroup(group), version,
      QStringLiteral("Nothing was deleted. The list shows the group as it is now."), this,
      [this] { refreshAdminGroups(); }, nullptr, AdminPage::groupCheck(group));
}

// setUserInGroup takes the user first and the group second, the reverse of this method's order.
// Both are strings, so a swap would compile unnoticed. The false asks for removal.
void GroupsTab::adminRemoveGroupMember(const QString& group, const QString& user) {
  page.adminChange(QStringLiteral("Remove member"),
                   quillbeck::api::setUserInGroup(user, group, false), this,
                   [this] { refreshAdminGroups(); });
}

// Here the route takes the group first, then the channel; false removes the tie between them and
// leaves both in place.
void GroupsTab::adminUnassignGroupChannel(const QString& group, const QString& channel) {
  page.adminChange(QStringLiteral("Unassign channel"),
                   quillbeck::api::setGroupChannel(group, channel, false), this,
                   [this] { refreshAdminGroups(); });
}

// Null when the group isn't in the last list shown. The pointer leads into adminGroupRecords, so
// use it at once and don't keep it across a refresh.
const quillbeck::GroupRecord* GroupsTab::listedGroup(const QString& group) const {
  return findListed(adminGroupRecords, group);
}

// Returns a copy, which a checklist can hold while the list reloads. An unlisted group or a key
// other than the two below gives an empty list.
QStringList GroupsTab::adminGroupListField(const QString& group, const QString& key) {
  const quillbeck::GroupRecord* listed = listedGroup(group);
  if (!listed) return {};
  if (key == QLatin1String("channels")) return listed->channels;
  if (key == QLatin1String("members")) return listed->members;
  return {};
}

void GroupsTab::adminManageGroupChannels(const QString& group) {
  if (group.isEmpty()) return;
  // The listed channels are both the initial ticks and the base for the comparison on save: from A
  // and B, ticking B and C sends the addition of C, then the removal of A.
  manageGroupChannels(*this, group, adminGroupListField(group, QStringLiteral("channels")),
                      [this] { refreshAdminGroups(); });
}

void GroupsTab::adminManageGroupMembers(const QString& group) {
  if (group.isEmpty()) return;
  // Works like the channels dialog, but each changed name goes out through setUserInGroup, the
  // route the Remove links use too.
  manageGroupMembers(*this, group, adminGroupListField(group, QStringLiteral("members")),
                     [this] { refreshAdminGroups(); });
}
