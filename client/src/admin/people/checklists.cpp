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
#include <memory>
#include <optional>

#include "admin/admin_helpers.h"
#include "admin/admin_tab.h"
#include "admin/changed_meanwhile.h"
#include "admin/people/people_helpers.h"
#include "quillbeck/api_client.h"

namespace {

// The prompt with the subject's name, escaped for the rich-text label.
QString prompt(const QString& text, const QString& subject) {
  return text.arg(subject.toHtmlEscaped());
}

// The picker on the pre-ticked names, then the changes; `changed` once the
// administrator saved and every change went through.
void runChecklist(AdminTab& window, const QString& title, const QString& promptText,
                  const QStringList& options, const QStringList& preTicked,
                  const ChecklistChange& change, const Changed& changed) {
  QStringList ticked = preTicked;
  if (!pickFromChecklist(&window, title, promptText, options, &ticked)) return;
  applyChecklistChanges(preTicked, ticked, change, [changed](bool ok) {
    if (ok) changed();
  });
}

// One membership change; its refusal is shown as "Group update". done(true)
// when the server took it, done(false) when it was refused; nothing when the
// console has moved to another server meanwhile.
void groupUpdate(AdminTab& tab, const quillbeck::ApiRequest& route,
                 std::function<void(bool)> done) {
  AdminPage& page = tab.adminPage();
  page.adminCall(route, &tab, [&page, done](const AdminPage::AdminAnswer& answer) {
    // The console moved to another server: the walk ends without a word.
    if (!page.shows(answer.server)) return;
    if (!answer.ok) page.adminError(QStringLiteral("Group update"), answer.json, answer.status);
    done(answer.ok);
  });
}

// One membership route per changed name: routeOf(name, true) for a tick,
// routeOf(name, false) for an untick.
ChecklistChange membershipChange(
    AdminTab& window, const std::function<quillbeck::ApiRequest(const QString&, bool)>& routeOf) {
  return [&window, routeOf](const QString& name, bool add, std::function<void(bool)> next) {
    groupUpdate(window, routeOf(name, add), std::move(next));
  };
}

// The walk's state: the changes still to send, in order.
struct ChecklistWalk {
  QList<QPair<QString, bool>> steps;
  ChecklistChange change;
  std::function<void(bool)> done;
};

void walkOn(const std::shared_ptr<ChecklistWalk>& walk) {
  if (walk->steps.isEmpty()) {
    walk->done(true);
    return;
  }
  const QPair<QString, bool> step = walk->steps.takeFirst();
  walk->change(step.first, step.second, [walk](bool ok) {
    if (!ok) {
      walk->done(false);
      return;
    }
    walkOn(walk);
  });
}

}  // namespace

void applyChecklistChanges(const QStringList& preTicked, const QStringList& saved,
                           const ChecklistChange& change, std::function<void(bool)> done) {
  auto walk = std::make_shared<ChecklistWalk>();
  for (const QString& name : saved)
    if (!preTicked.contains(name)) walk->steps.append({name, true});
  for (const QString& name : preTicked)
    if (!saved.contains(name)) walk->steps.append({name, false});
  walk->change = change;
  walk->done = std::move(done);
  walkOn(walk);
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

bool pickFromChecklist(QWidget* parent, const QString& title, const QString& promptText,
                       const QStringList& options, QStringList* ticked) {
  if (options.isEmpty()) {
    QMessageBox::information(parent, title, QStringLiteral("Nothing to choose from yet."),
                             QMessageBox::Ok);
    return false;
  }
  QStringList sorted = options;
  std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
  });

  QDialog dialog(parent);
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
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return false;

  ticked->clear();
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->checkState() == Qt::Checked) *ticked << list->item(i)->text();
  return true;
}

void assignChannelGroups(AdminTab& tab, const QString& channel, Changed changed) {
  const auto change = membershipChange(tab, [channel](const QString& group, bool add) {
    return quillbeck::api::setGroupChannel(group, channel, add);
  });
  tab.adminPage().adminGroupNames(&tab, [&tab, channel, change,
                                         changed](const QStringList& groups) {
    tab.adminPage().adminGroupsWithChannel(
        channel, &tab, [&tab, channel, change, changed, groups](const QStringList& ticked) {
          runChecklist(tab, QStringLiteral("Assign to groups"),
                       prompt(QStringLiteral("Tick the groups whose members should get <b>%1</b>:"),
                              channel),
                       groups, ticked, change, changed);
        });
  });
}

namespace {

// A save of "Assign publishers" that the server refused because a user had
// changed since it was read: the refusal, and the users as that save knew
// them (its own changes included).
struct StalePublishers {
  QString refusal;
  QHash<QString, quillbeck::UserRecord> known;
  QStringList wanted;  // the publishers the person ticked
  QStringList read;    // the publishers of the channel when the picker opened
};

// "Assign publishers" on the users as stored now. After a refused save
// (`stale`), the box names what other consoles changed, and the picker
// opens with the person's ticks.
void openPublisherChecklist(AdminTab& tab, const QString& channel, const Changed& changed,
                            const std::optional<StalePublishers>& stale) {
  const QString title = QStringLiteral("Assign publishers");
  tab.adminPage().adminRead<quillbeck::UserListRecord>(
      quillbeck::api::users(), &tab,
      [&tab, channel, changed, stale, title](bool, const quillbeck::UserListRecord& users,
                                             const AdminTab::AdminAnswer&) {
        QStringList publishers;
        QStringList preTicked;
        // Every user as read, with its version; kept up to date with what
        // this save itself stores.
        auto records = std::make_shared<QHash<QString, quillbeck::UserRecord>>();
        for (const quillbeck::UserRecord& user : users.users) {
          records->insert(user.name, user);
          if (user.role != QLatin1String("publisher")) continue;
          publishers << user.name;
          if (user.channels.contains(channel)) preTicked << user.name;
        }
        if (stale) {
          // What changed meanwhile of every user who was or is a publisher.
          const auto publishes = [](const quillbeck::UserRecord* user) {
            return user && user->role == QLatin1String("publisher");
          };
          QStringList lines;
          QStringList names = stale->known.keys() + records->keys();
          names.removeDuplicates();
          std::sort(names.begin(), names.end());
          for (const QString& name : names) {
            const quillbeck::UserRecord* before = findListed(stale->known, name);
            const quillbeck::UserRecord* after = findListed(*records, name);
            if (!publishes(before) && !publishes(after)) continue;
            if (before && after && before->etag == after->etag) continue;
            lines << userChangesMeanwhile(name, before, after);
          }
          showChangedMeanwhile(&tab, title, stale->refusal, lines, kOfferedAgain);
          changed();
        }
        const auto pick = [&tab, channel, changed, title, publishers, preTicked, records,
                           stale](const QStringList& existing) {
          QStringList ticked =
              stale ? mergedNames(stale->wanted, stale->read, preTicked) : preTicked;
          if (!pickFromChecklist(&tab, title,
                                 prompt(QStringLiteral("Tick the publishers and service accounts "
                                                       "that may push builds to <b>%1</b>:"),
                                        channel),
                                 publishers, &ticked))
            return;
          auto refusal = std::make_shared<QString>();
          AdminPage& page = tab.adminPage();
          const ChecklistChange change = [&tab, &page, channel, records, existing, refusal](
                                             const QString& user, bool add,
                                             std::function<void(bool)> next) {
            const quillbeck::UserRecord read = records->value(user);
            quillbeck::ApiRequest route = quillbeck::api::setPublisherChannels(
                user, editedAllowList(read.channels, channel, add, existing));
            route.ifMatch = read.etag;
            page.adminCall(
                route, &tab,
                [&page, user, records, refusal, next](const AdminTab::AdminAnswer& answer) {
                  if (!page.shows(answer.server)) return;
                  if (answer.status == kStaleVersionStatus) {
                    *refusal = answer.json.value(QStringLiteral("error")).toString();
                  } else if (!answer.ok) {
                    page.adminError(QStringLiteral("Group update"), answer.json, answer.status);
                  } else {
                    // The answer is the user as stored now: a later save of this
                    // walk, and the account of what others changed, start from it.
                    quillbeck::UserRecord stored;
                    QString unread;
                    if (quillbeck::parseAnswer(answer.json, stored, unread))
                      records->insert(user, stored);
                  }
                  next(answer.ok);
                });
          };
          applyChecklistChanges(
              preTicked, ticked, change,
              [&tab, channel, changed, records, refusal, ticked, preTicked](bool ok) {
                if (ok) {
                  changed();
                } else if (!refusal->isEmpty()) {
                  openPublisherChecklist(tab, channel, changed,
                                         StalePublishers{*refusal, *records, ticked, preTicked});
                }
              });
        };
        if (publishers.isEmpty()) {
          pick({});
        } else {
          tab.adminPage().adminChannelNames(&tab, pick);
        }
      });
}

}  // namespace

void assignChannelPublishers(AdminTab& tab, const QString& channel, Changed changed) {
  openPublisherChecklist(tab, channel, changed, std::nullopt);
}

void assignChannelUsers(AdminTab& tab, const QString& channel, Changed changed) {
  tab.adminPage().adminRead<quillbeck::UserListRecord>(
      quillbeck::api::users(), &tab,
      [&tab, channel, changed](bool, const quillbeck::UserListRecord& listed,
                               const AdminTab::AdminAnswer&) {
        QStringList users;
        QStringList preTicked;
        for (const quillbeck::UserRecord& user : listed.users) {
          if (user.service) continue;
          users << user.name;
          if (user.follows.contains(channel)) preTicked << user.name;
        }
        const auto change = membershipChange(tab, [channel](const QString& user, bool add) {
          return quillbeck::api::setUserFollows(user, channel, add);
        });
        runChecklist(tab, QStringLiteral("Assign users"),
                     prompt(QStringLiteral("Tick the users who get <b>%1</b> directly (groups may "
                                           "add more):"),
                            channel),
                     users, preTicked, change, changed);
      });
}

void manageGroupChannels(AdminTab& tab, const QString& group, const QStringList& current,
                         Changed changed) {
  const auto change = membershipChange(tab, [group](const QString& channel, bool add) {
    return quillbeck::api::setGroupChannel(group, channel, add);
  });
  tab.adminPage().adminChannelNames(&tab, [&tab, group, current, change,
                                           changed](const QStringList& channels) {
    runChecklist(
        tab, QStringLiteral("Manage channels"),
        prompt(QStringLiteral("Tick the channels members of <b>%1</b> should auto-subscribe to:"),
               group),
        channels, current, change, changed);
  });
}

void manageGroupMembers(AdminTab& tab, const QString& group, const QStringList& current,
                        Changed changed) {
  const auto change = membershipChange(tab, [group](const QString& user, bool add) {
    return quillbeck::api::setUserInGroup(user, group, add);
  });
  tab.adminPage().adminUserNames(
      &tab, [&tab, group, current, change, changed](const QStringList& users) {
        runChecklist(tab, QStringLiteral("Manage members"),
                     prompt(QStringLiteral("Tick the users who belong to <b>%1</b>:"), group),
                     users, current, change, changed);
      });
}

void manageUserChannels(AdminTab& tab, const QString& user, const QStringList& current,
                        Changed changed) {
  const auto change = membershipChange(tab, [user](const QString& channel, bool add) {
    return quillbeck::api::setUserFollows(user, channel, add);
  });
  tab.adminPage().adminChannelNames(&tab, [&tab, user, current, change,
                                           changed](const QStringList& channels) {
    runChecklist(
        tab, QStringLiteral("Manage channels"),
        prompt(QStringLiteral("Tick the channels <b>%1</b> gets directly (groups may add more):"),
               user),
        channels, current, change, changed);
  });
}

void manageUserGroups(AdminTab& tab, const QString& user, const QStringList& current,
                      Changed changed) {
  const auto change = membershipChange(tab, [user](const QString& group, bool add) {
    return quillbeck::api::setUserInGroup(user, group, add);
  });
  tab.adminPage().adminGroupNames(
      &tab, [&tab, user, current, change, changed](const QStringList& groups) {
        runChecklist(tab, QStringLiteral("Manage groups"),
                     prompt(QStringLiteral("Tick the groups <b>%1</b> belongs to:"), user), groups,
                     current, change, changed);
      });
}
