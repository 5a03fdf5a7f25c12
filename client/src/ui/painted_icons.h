// Icons and small styled widgets that the pages paint in code. Their colours
// are fixed: they look the same in both themes.
#pragma once

#include <QIcon>
#include <QString>
#include <functional>

class QLabel;
class QPainter;
class QPushButton;
class QWidget;

// One transparent pixmap of size x size painted with antialiasing.
QIcon paintedIcon(int size, const std::function<void(QPainter&)>& paint);

// The application icon: a dark teal disc with a white "Q", at 16, 24, 32, 48,
// 64 and 128 pixels.
QIcon makeAppIcon();

QIcon makeCheckBadgeIcon();
QIcon makeTickGlyphIcon(bool checked);
QIcon makeCheckboxIcon(bool checked);
QIcon makeStepBadgeIcon(int number, bool active);
QIcon makeCrownIcon();
QIcon makeBlockedIcon();

// A hidden accent "✓" label (shown once a Copy button has done its work).
QLabel* makeCheckMarkLabel();
// The one amber call-to-action button of a page.
QPushButton* makeAccentButton(const QString& text);

// A card for a page or list with nothing to show; action may be null. Its
// title ("emptyStateTitle") takes the theme's text colour.
QWidget* emptyStatePanel(const QString& title, const QString& text, QWidget* action);
// The same card centred vertically in a page.
QWidget* emptyStatePage(const QString& title, const QString& text, QWidget* action);
