// What the admin console uses of the user pages: the launch-target editor's
// file picker, and the Servers, Subscriptions and History pages' address
// form, engine badge and byte sizes.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

#include "pages/history/download_history.h"
#include "pages/launch_editor/executable_pickers.h"
#include "pages/servers/server_helpers.h"
#include "pages/subscriptions/subscription_ops.h"

class QWidget;
