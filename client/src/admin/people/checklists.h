// The membership dialogs of the Channels, Groups and Users tabs, on the
// tab's server: each reads what it offers, shows its checklist and sends
// what changed (additions first, stopping at the first refusal). `changed`
// runs when the administrator saved and every change went through, so that
// the tab reloads its list.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class AdminTab;
class QWidget;

// A modal list of check boxes over parent, one per option (sorted
// case-insensitively), the names of `ticked` ticked. True when saved:
// `ticked` then holds the ticked names in list order. False, `ticked`
// untouched, when cancelled or when there was nothing to offer (said in a
// box).
bool pickFromChecklist(QWidget* parent, const QString& title, const QString& prompt,
                       const QStringList& options, QStringList* ticked);

using Changed = std::function<void()>;
void assignChannelGroups(AdminTab& tab, const QString& channel, Changed changed);
void assignChannelPublishers(AdminTab& tab, const QString& channel, Changed changed);
void assignChannelUsers(AdminTab& tab, const QString& channel, Changed changed);
// current: the names ticked now, as the tab lists them.
void manageGroupChannels(AdminTab& tab, const QString& group, const QStringList& current,
                         Changed changed);
void manageGroupMembers(AdminTab& tab, const QString& group, const QStringList& current,
                        Changed changed);
void manageUserChannels(AdminTab& tab, const QString& user, const QStringList& current,
                        Changed changed);
void manageUserGroups(AdminTab& tab, const QString& user, const QStringList& current,
                      Changed changed);
