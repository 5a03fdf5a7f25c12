// The Users tab's change dialogs, on the tab's server. `changed` runs once
// the server took a change, so that the tab reloads its list.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"

class AdminTab;

using Changed = std::function<void()>;
// created(name) once the server created the user.
void createUserDialog(AdminTab& tab, const std::function<void(const QString&)>& created);
// The token is shown once in a dialog of its own.
void createTokenDialog(AdminTab& tab, const QString& user);
// The dialogs start from the user as the tab read it and save naming that
// version: when another console changed the user meanwhile, nothing is
// written, a box says what changed, and the dialog opens again on the user
// as stored now with the person's choice (`picked`, `wanted`) kept.
void changeRoleDialog(AdminTab& tab, const quillbeck::UserRecord& user, Changed changed,
                      const QString& picked = QString());
void publisherChannelsDialog(AdminTab& tab, const quillbeck::UserRecord& user, Changed changed,
                             const std::optional<QStringList>& wanted = std::nullopt);
// Sends one change of the user `read`, naming its version: changed() once
// the server took it; on any refusal but a stale version, the error box
// under `words`; on a stale version, the box of what changed meanwhile,
// changed(), then retry(user as stored now) when the user still exists.
void sendUserChange(AdminTab& tab, const QString& words, quillbeck::ApiRequest route,
                    const quillbeck::UserRecord& read, const Changed& changed,
                    const std::function<void(const quillbeck::UserRecord&)>& retry);
// The fields of the profile the person changed, each only when changed.
struct ProfileEdits {
  std::optional<QString> displayName;
  std::optional<QString> email;
};
// The fields start from the user's listed record (empty without one), with
// `edits` over it when the dialog opens again after another admin's change.
// Only the fields the person changed are sent, naming the listed version.
void changeProfileDialog(AdminTab& tab, const QString& user, const quillbeck::UserRecord* listed,
                         Changed changed, const ProfileEdits& edits = {});
// Disables or enables the user only while it is still the version read
// (its listed "etag"): changed() once made or refused for a change made
// meanwhile, failed() after any other refusal.
void setUserDisabled(AdminTab& tab, const QString& user, bool disable, const QString& version,
                     Changed changed, Changed failed);
// Deletes the user only while it is still the version read (its listed
// "etag"; empty: whatever it is now).
void deleteUserDialog(AdminTab& tab, const QString& user, const QString& version, Changed changed);
