// The tabs of the admin console, in the order of its tab row.
#pragma once

class AdminPage;

// Adds Channels, Builds, Users, Groups, Invites, Storage and SSO to the
// page's tab row.
void addAdminTabs(AdminPage& page);
