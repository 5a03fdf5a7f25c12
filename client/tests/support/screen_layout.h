// What a screens test checks in a window as it is shown: every tool bar
// action in its bar and every label showing its whole text.
#pragma once

#include <QStringList>

class QWidget;

namespace qbdesktop {

// What does not fit in the window as it stands, one line each: tool bar
// actions that are hidden, outside their bar or in its overflow menu, empty
// bands under a stack's current tool bar, and shown labels whose text is
// cut (wider than the label, or a wrapped text taller than it), and
// scrolling pages wider than their view. Empty when everything fits.
QStringList layoutFaults(QWidget* window);

// Drawn text of the window that reads at less than 4.5:1 on what is drawn
// behind it, one line each ("text (ratio)"): every label in sight with its
// rich-text spans and links, the names on its buttons, the figures of its
// progress bars (on their chunk and beside it), and the rows that a note
// delegate draws with their notes. The colours are read from the
// window's drawn pixels, not from the widgets' palettes. Empty when all
// reads.
QStringList faintText(QWidget* window);

}  // namespace qbdesktop
