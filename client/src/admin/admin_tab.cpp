/*
 * Remembers which server a tab's contents came from, so that listIsCurrent can compare.
 */
#include "admin/admin_tab.h"

AdminTab::AdminTab(AdminPage& page_) : page(page_), adminServer(page_.server()) {}

void AdminTab::clear() { shownServer.clear(); }

void AdminTab::markCurrent() { shownServer = page.server(); }
