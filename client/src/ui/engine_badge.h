// How a channel's or subscription's engine is shown: a small badge and a
// label.
#pragma once

#include <QIcon>
#include <QString>

// The 18 x 18 badge of an engine ("varn" or "wendle", exact); any other
// text gives an empty icon.
QIcon engineIcon(const QString& engine);
// "Varn (delta)", "Wendle (files)", or "checking..." for anything else.
QString engineLabel(const QString& engine);
