// What the admin console uses of the user pages: the file picker of its own,
// and the Servers, Subscriptions and History pages' address form, engine
// badge and byte sizes.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

#include "pages/history/download_history.h"
#include "pages/servers/server_helpers.h"
#include "pages/subscriptions/subscription_ops.h"

class QWidget;

// A modal list of relative paths with a filter line; the chosen path, or
// empty when cancelled.
QString pickExecutableDialog(QWidget* parent, const QStringList& paths);
