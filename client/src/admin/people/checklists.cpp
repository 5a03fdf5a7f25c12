// The membership checklists of the Admin page: one picker of ticked names,
// the walk that sends what changed (additions first, stopping at the first
// refusal), and the seven dialogs that tie channels, groups and users.
#include "admin/people/checklists.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/admin_helpers.h"
#include "admin/admin_tab.h"
#include "admin/people/people_helpers.h"
#include "quillbeck/api_client.h"

namespace {

using Change = std::function<bool(const QString&, bool)>;

// The prompt with the subject's name, escaped for the rich-text label.
QString prompt(const QString& text, const QString& subject) {
  return text.arg(subject.toHtmlEscaped());
}

// The picker on the pre-ticked names, then the changes; true when the
// administrator saved and every change went through.
bool runChecklist(AdminTab& window, const QString& title, const QString& promptText,
                  const QStringList& options, const QStringList& preTicked, const Change& change) {
  QStringList ticked = preTicked;
  if (!window.pickFromChecklist(title, promptText, options, &ticked)) return false;
  return applyChecklistChanges(preTicked, ticked, change);
}

// One membership route per changed name: routeOf(name, true) for a tick,
// routeOf(name, false) for an untick.
Change membershipChange(AdminTab& window,
                        const std::function<quillbeck::ApiRequest(const QString&, bool)>& routeOf) {
  return [&window, routeOf](const QString& name, bool add) {
    return window.adminGroupUpdate(routeOf(name, add));
  };
}

}  // namespace

bool applyChecklistChanges(const QStringList& preTicked, const QStringList& saved,
                           const Change& change) {
  for (const QString& name : saved)
    if (!preTicked.contains(name) && !change(name, true)) return false;
  for (const QString& name : preTicked)
    if (!saved.contains(name) && !change(name, false)) return false;
  return true;
}

QStringList editedAllowList(const QStringList& current, const QString& channel, bool add,
                            const QStringList& existing) {
  QStringList list;
  // An empty list of existing channels means they could not be read (the
  // channel being assigned exists): the stored list is then kept whole.
  for (const QString& name : current)
    if (existing.isEmpty() || existing.contains(name)) list << name;
  if (add) {
    if (!list.contains(channel)) list << channel;
  } else {
    list.removeAll(channel);
  }
  return list;
}

bool AdminTab::pickFromChecklist(const QString& title, const QString& promptText,
                                 const QStringList& options, QStringList* ticked) {
  if (options.isEmpty()) {
    QMessageBox::information(this, title, QStringLiteral("Nothing to choose from yet."),
                             QMessageBox::Ok);
    return false;
  }
  QStringList sorted = options;
  std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
  });

  QDialog dialog(this);
  dialog.setWindowTitle(title);
  dialog.setMinimumWidth(440);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* label = new QLabel(promptText);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* list = new QListWidget;
  for (const QString& option : sorted) {
    auto* item = new QListWidgetItem(option, list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(ticked->contains(option) ? Qt::Checked : Qt::Unchecked);
  }
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Save"));
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return false;

  ticked->clear();
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->checkState() == Qt::Checked) *ticked << list->item(i)->text();
  return true;
}

bool AdminTab::adminGroupUpdate(const quillbeck::ApiRequest& route) {
  return adminChange(QStringLiteral("Group update"), route);
}

bool assignChannelGroups(AdminTab& tab, const QString& channel) {
  const auto change = membershipChange(tab, [channel](const QString& group, bool add) {
    return quillbeck::api::setGroupChannel(group, channel, add);
  });
  return runChecklist(
      tab, QStringLiteral("Assign to groups"),
      prompt(QStringLiteral("Tick the groups whose members should get <b>%1</b>:"), channel),
      tab.adminGroupNames(), tab.adminGroupsWithChannel(channel), change);
}

bool assignChannelPublishers(AdminTab& tab, const QString& channel) {
  QStringList publishers;
  QStringList preTicked;
  QHash<QString, QStringList> allowLists;
  quillbeck::UserListRecord users;
  tab.adminRead(quillbeck::api::users(), users);
  for (const quillbeck::UserRecord& user : users.users) {
    if (user.role != QLatin1String("publisher")) continue;
    publishers << user.name;
    allowLists.insert(user.name, user.channels);
    if (user.channels.contains(channel)) preTicked << user.name;
  }
  const QStringList existing = publishers.isEmpty() ? QStringList() : tab.adminChannelNames();
  const Change change = [&tab, channel, allowLists, existing](const QString& user, bool add) {
    const QStringList list = editedAllowList(allowLists.value(user), channel, add, existing);
    return tab.adminGroupUpdate(quillbeck::api::setPublisherChannels(user, list));
  };
  return runChecklist(tab, QStringLiteral("Assign publishers"),
                      prompt(QStringLiteral("Tick the publishers and service accounts that may "
                                            "push builds to <b>%1</b>:"),
                             channel),
                      publishers, preTicked, change);
}

bool assignChannelUsers(AdminTab& tab, const QString& channel) {
  QStringList users;
  QStringList preTicked;
  quillbeck::UserListRecord listed;
  tab.adminRead(quillbeck::api::users(), listed);
  for (const quillbeck::UserRecord& user : listed.users) {
    if (user.service) continue;
    users << user.name;
    if (user.follows.contains(channel)) preTicked << user.name;
  }
  const auto change = membershipChange(tab, [channel](const QString& user, bool add) {
    return quillbeck::api::setUserFollows(user, channel, add);
  });
  return runChecklist(tab, QStringLiteral("Assign users"),
                      prompt(QStringLiteral("Tick the users who get <b>%1</b> directly (groups may "
                                            "add more):"),
                             channel),
                      users, preTicked, change);
}

bool manageGroupChannels(AdminTab& tab, const QString& group, const QStringList& current) {
  const auto change = membershipChange(tab, [group](const QString& channel, bool add) {
    return quillbeck::api::setGroupChannel(group, channel, add);
  });
  return runChecklist(
      tab, QStringLiteral("Manage channels"),
      prompt(QStringLiteral("Tick the channels members of <b>%1</b> should auto-subscribe to:"),
             group),
      tab.adminChannelNames(), current, change);
}

bool manageGroupMembers(AdminTab& tab, const QString& group, const QStringList& current) {
  const auto change = membershipChange(tab, [group](const QString& user, bool add) {
    return quillbeck::api::setUserInGroup(user, group, add);
  });
  return runChecklist(tab, QStringLiteral("Manage members"),
                      prompt(QStringLiteral("Tick the users who belong to <b>%1</b>:"), group),
                      tab.adminUserNames(), current, change);
}

bool manageUserChannels(AdminTab& tab, const QString& user, const QStringList& current) {
  const auto change = membershipChange(tab, [user](const QString& channel, bool add) {
    return quillbeck::api::setUserFollows(user, channel, add);
  });
  return runChecklist(
      tab, QStringLiteral("Manage channels"),
      prompt(QStringLiteral("Tick the channels <b>%1</b> gets directly (groups may add more):"),
             user),
      tab.adminChannelNames(), current, change);
}

bool manageUserGroups(AdminTab& tab, const QString& user, const QStringList& current) {
  const auto change = membershipChange(tab, [user](const QString& group, bool add) {
    return quillbeck::api::setUserInGroup(user, group, add);
  });
  return runChecklist(tab, QStringLiteral("Manage groups"),
                      prompt(QStringLiteral("Tick the groups <b>%1</b> belongs to:"), user),
                      tab.adminGroupNames(), current, change);
}
