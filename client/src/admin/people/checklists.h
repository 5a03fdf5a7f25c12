// The membership dialogs of the Channels, Groups and Users tabs, on the
// tab's server: each shows its checklist and sends what changed (additions
// first, stopping at the first refusal). True when the administrator saved
// and every change went through, so that the tab reloads its list.
#pragma once

#include <QString>
#include <QStringList>

class AdminTab;

bool assignChannelGroups(AdminTab& tab, const QString& channel);
bool assignChannelPublishers(AdminTab& tab, const QString& channel);
bool assignChannelUsers(AdminTab& tab, const QString& channel);
// current: the names ticked now, as the tab lists them.
bool manageGroupChannels(AdminTab& tab, const QString& group, const QStringList& current);
bool manageGroupMembers(AdminTab& tab, const QString& group, const QStringList& current);
bool manageUserChannels(AdminTab& tab, const QString& user, const QStringList& current);
bool manageUserGroups(AdminTab& tab, const QString& user, const QStringList& current);
