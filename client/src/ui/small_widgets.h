// Small pieces of the user interface that many pages share.
#pragma once

#include <QLayout>
#include <QList>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

// A 26 x 26 busy indicator of twelve spokes; it turns only while shown.
class BusySpinner : public QWidget {
  Q_OBJECT

 public:
  explicit BusySpinner(QWidget* parent = nullptr);
  ~BusySpinner() override;
  int step() const { return step_; }
  bool isTurning() const { return timer_.isActive(); }
  // The alpha of a spoke whose distance behind the brightest one is d.
  static int spokeAlpha(int d);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int step_ = 0;
  QTimer timer_;
};

// Places items left to right and wraps them into rows; items keep their size
// hint. One spacing serves between items and between rows.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent, int spacing = 12);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override;
  void setGeometry(const QRect& rect) override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 private:
  int doLayout(const QRect& rect, bool testOnly) const;
  QList<QLayoutItem*> items_;
  int spacing_;
};

// Draws up to three icons (Qt::UserRole + 3, + 4, + 5, from the right edge
// leftwards) and a grey note (Qt::UserRole + 2) at the right of a row.
class RightNoteDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  ~RightNoteDelegate() override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // Where paint puts the note of a row: left of the icons it draws.
  static QRect noteRect(const QRect& row, const QModelIndex& index);
};

// A modal yes/no box; true only when the action button was pressed.
bool confirmAction(QWidget* parent, const QString& title, const QString& text,
                   const QString& actionLabel);

// Empties the layout: widgets are deleted later, child layouts cleared first.
void clearLayout(QLayout* layout);

// The text with its first character upper-cased.
QString capitalizeFirst(const QString& text);
