// The status dot of a server row: grey while a ping is out, green when the
// server answered, red when it could not be reached.
#pragma once

#include <QStyledItemDelegate>

// Paints the row as usual, then the dot of its status word (Qt::UserRole + 2)
// at the right edge; a row without a status word has no dot.
class ServerStatusDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  ~ServerStatusDelegate() override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // The colour of a status word.
  static QColor dotColour(const QString& status);
};
