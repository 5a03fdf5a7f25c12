// What the admin console uses of the user pages: the display form of a
// server address and the file picker; the engine badge and byte sizes come
// from the Subscriptions and History pages.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

#include "pages/history/download_history.h"
#include "pages/subscriptions/subscription_ops.h"

class QWidget;

// The address without "https://" and "http://" and without trailing "/".
QString displayServerUrl(const QString& url);
// A modal list of relative paths with a filter line; the chosen path, or
// empty when cancelled.
QString pickExecutableDialog(QWidget* parent, const QStringList& paths);
