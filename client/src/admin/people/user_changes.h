// The Users tab's change dialogs, on the tab's server. `changed` runs once
// the server took a change, so that the tab reloads its list.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "quillbeck/api_records.h"

class AdminTab;

using Changed = std::function<void()>;
// created(name) once the server created the user.
void createUserDialog(AdminTab& tab, const std::function<void(const QString&)>& created);
// The token is shown once in a dialog of its own.
void createTokenDialog(AdminTab& tab, const QString& user);
void changeRoleDialog(AdminTab& tab, const QString& user, const QString& role, Changed changed);
// current: the publisher's allow-list as the tab lists it.
void publisherChannelsDialog(AdminTab& tab, const QString& user, const QStringList& current,
                             Changed changed);
// The fields start from the user's listed record (empty without one).
void changeProfileDialog(AdminTab& tab, const QString& user, const quillbeck::UserRecord* listed,
                         Changed changed);
void setUserDisabled(AdminTab& tab, const QString& user, bool disable, Changed changed);
void deleteUserDialog(AdminTab& tab, const QString& user, Changed changed);
