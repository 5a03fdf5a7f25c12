/*
 * Creates the console's seven tabs, each bound to the page it is given, and hands them over one by
 * one. The order of the calls sets the order of the tab row, so a new tab belongs where it should
 * appear.
 */
#include "admin/admin_tabs.h"

#include "admin/admin_page.h"
#include "admin/builds_tab.h"
#include "admin/channels_tab.h"
#include "admin/invites/invites_tab.h"
#include "admin/people/groups_tab.h"
#include "admin/people/users_tab.h"
#include "admin/sso/sso_tab.h"
#include "admin/storage/storage_tab.h"

void addAdminTabs(AdminPage& page) {
  page.addTab(QStringLiteral("Channels"), new ChannelsTab(page));
  page.addTab(QStringLiteral("Builds"), new BuildsTab(page));
  page.addTab(QStringLiteral("Users"), new UsersTab(page));
  page.addTab(QStringLiteral("Groups"), new GroupsTab(page));
  page.addTab(QStringLiteral("Invites"), new InvitesTab(page));
  page.addTab(QStringLiteral("Storage"), new StorageTab(page));
  page.addTab(QStringLiteral("SSO"), new SsoTab(page));
}
