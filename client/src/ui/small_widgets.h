// Small pieces of the user interface that many pages share.
#pragma once

#include <QLabel>
#include <QLayout>
#include <QList>
#include <QProgressBar>
#include <QStackedWidget>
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

// A download bar: an accent chunk in a faint accent frame, with its
// percentage drawn in ink on the chunk and in the theme's text colour
// beside it, so that the figure reads on both, wherever the chunk ends.
class PercentBar : public QProgressBar {
  Q_OBJECT

 public:
  explicit PercentBar(QWidget* parent = nullptr);
  ~PercentBar() override;
  // Where the chunk is drawn for the bar's value, in the bar's coordinates.
  QRect chunkRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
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

// A stack that is as large as its current page, not as its largest one: a
// stack of tool bars is one row high while the bar shown has one row.
class CurrentPageStack : public QStackedWidget {
  Q_OBJECT

 public:
  explicit CurrentPageStack(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

// A one-line label that takes the room it is given and elides its text to
// it (in the middle: both ends of a long name or address stay readable);
// text() is the whole text, which is also the tool tip. It asks for no more
// width than its minimum, so a long text never widens or wraps its row.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setText(const QString& text);
  // The text as it is drawn at the current width.
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A word-wrapped plain-text label whose words too wide for its width (a
// 64-character build id, a long path) are elided in the middle, so that the
// label never grows wider than its place; the whole text is its tool tip.
class MiddleElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit MiddleElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  QString fullText() const { return fullText_; }
  QSize minimumSizeHint() const override;
  // The height and hint of the text as it is drawn at a width: elided to
  // it, never the lines that the text elided to another width would take.
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  // The room for text at the label's width, and the text as it is drawn there.
  int roomAt(int width) const;
  QString elidedTo(int room) const;
  QString fullText_;
};

// A modal yes/no box; true only when the action button was pressed.
bool confirmAction(QWidget* parent, const QString& title, const QString& text,
                   const QString& actionLabel);

// Empties the layout: widgets are deleted later, child layouts cleared first.
void clearLayout(QLayout* layout);

// The text with its first character upper-cased.
QString capitalizeFirst(const QString& text);
