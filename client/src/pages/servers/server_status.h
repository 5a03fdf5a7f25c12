// The status dot of a server row: grey while a ping is out, green when the
// server answered, amber when it answered but wants a token or a sign-in of
// the person, red when it could not be reached.
#pragma once

#include <QStyledItemDelegate>

// The status words of a server that answers but wants something first.
inline constexpr char kNeedsToken[] = "needs-token";
inline constexpr char kNeedsSignIn[] = "needs-signin";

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
