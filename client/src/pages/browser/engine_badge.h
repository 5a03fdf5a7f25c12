// The 18 x 18 badge of a channel's engine: a delta for "varn", a box with a
// lid for "wendle", nothing for anything else.
#pragma once

#include <QIcon>
#include <QString>

QIcon engineBadgeIcon(const QString& engine);
