// The Users tab's change dialogs, on the tab's server. Those that return
// bool say whether the server took a change, so that the tab reloads its
// list.
#pragma once

#include <QString>
#include <QStringList>

#include "quillbeck/api_records.h"

class AdminTab;

// The created user's name; empty when nothing was created.
QString createUserDialog(AdminTab& tab);
// The token is shown once in a dialog of its own.
void createTokenDialog(AdminTab& tab, const QString& user);
bool changeRoleDialog(AdminTab& tab, const QString& user, const QString& role);
// current: the publisher's allow-list as the tab lists it.
bool publisherChannelsDialog(AdminTab& tab, const QString& user, const QStringList& current);
// The fields start from the user's listed record (empty without one).
bool changeProfileDialog(AdminTab& tab, const QString& user, const quillbeck::UserRecord* listed);
bool setUserDisabled(AdminTab& tab, const QString& user, bool disable);
bool deleteUserDialog(AdminTab& tab, const QString& user);
