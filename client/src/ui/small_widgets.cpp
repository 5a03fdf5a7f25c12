/*
 * Holds widgets, a layout, a delegate and helper functions that work independently of each other.
 * Several of them run one calculation for both measuring and drawing: doLayout gives FlowLayout
 * its height and its placement, drawIcons serves noteRect and paint, and elidedTo yields both the
 * words MiddleElidedLabel shows and the height it reports. Keep these shared, or a reported size
 * will no longer match what appears. The two eliding labels differ in method: MiddleElidedLabel
 * replaces its QLabel text on every resize, while ElidedLabel keeps the whole text and shortens it
 * when painting.
 */
#include "ui/small_widgets.h"

#include <QEvent>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <algorithm>

#include "ui/theme.h"

namespace {
const QColor kMuted(143, 163, 191);
constexpr int kSpokes = 12;
}  // namespace

PercentBar::PercentBar(QWidget* parent) : QProgressBar(parent) {
  // paintEvent draws the frame and the chunk by hand; of this sheet it uses only the font size,
  // through font().
  setStyleSheet(QStringLiteral("QProgressBar{font-size:12px;}"));
}

PercentBar::~PercentBar() = default;

QRect PercentBar::chunkRect() const {
  // Inside the one-pixel frame, with a pixel of the frame's ground around.
  const QRect inside = rect().adjusted(2, 2, -2, -2);
  // Computed in 64 bits, since the distance between two int limits can exceed an int.
  const qint64 span = qint64(maximum()) - minimum();
  // The chunk is empty when minimum equals maximum, and after reset(), which puts the value below
  // the minimum.
  if (span <= 0 || value() < minimum() || inside.width() <= 0) return {};
  // Multiplying first keeps the precision: a bar 204 wide has 200 inside, and 37 of 100 gives 74
  // pixels.
  const int width = static_cast<int>(inside.width() * (qint64(value()) - minimum()) / span);
  return {inside.left(), inside.top(), width, inside.height()};
}

void PercentBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QColor accent(53, 182, 212);
  QColor frame = accent;
  frame.setAlphaF(0.35);
  QColor ground = accent;
  ground.setAlphaF(0.10);
  painter.setPen(QPen(frame, 1));
  painter.setBrush(ground);
  // The half-pixel inset puts the one-pixel pen on pixel centres, which keeps the straight edges
  // sharp.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  const QRect chunk = chunkRect();
  if (!chunk.isEmpty()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawRoundedRect(chunk, 3, 3);
  }
  if (!isTextVisible()) return;
  // The figure in ink where it lies on the chunk, in the text colour of the
  // theme where it lies on the frame's ground.
  const QString figure = text();
  painter.setFont(font());
  painter.save();
  // Both passes draw the same text in the same rectangle under complementary clips, so a digit
  // crossing the chunk's edge changes colour exactly there. With an empty chunk only the second
  // pass shows anything.
  painter.setClipRect(chunk);
  painter.setPen(QColor(6, 18, 26));
  painter.drawText(rect(), Qt::AlignCenter, figure);
  painter.restore();
  painter.setClipRegion(QRegion(rect()).subtracted(QRegion(chunk)));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignCenter, figure);
}

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(26, 26);
  // Twelve steps of 80 ms make one turn in 0.96 seconds.
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % kSpokes;
    update();
  });
}

BusySpinner::~BusySpinner() = default;

// Falls evenly from 240 at d = 0 to 30 at d = 11; d = 1 gives 30 + 2100 / 11 = 220. The numbers
// are tied to twelve spokes, so a change of kSpokes needs a new formula.
int BusySpinner::spokeAlpha(int d) { return 30 + (2310 - 210 * d) / 11; }

// Qt also sends Show and Hide when a parent window or page appears or disappears, so the timer
// does not run for a spinner on a hidden page.
bool BusySpinner::event(QEvent* event) {
  if (event->type() == QEvent::Show) timer_.start();
  if (event->type() == QEvent::Hide) timer_.stop();
  return QWidget::event(event);
}

void BusySpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() * 0.5, height() * 0.5);
  const double r = std::min(width(), height()) * 0.5 - 1.0;
  for (int i = 0; i < kSpokes; ++i) {
    painter.save();
    painter.rotate(i * 360.0 / kSpokes);
    // Adding kSpokes keeps the remainder from going negative. At step 3, spoke 3 has d = 0, spoke
    // 4 has 1 and spoke 2 has 11.
    const int d = (i - step_ + kSpokes) % kSpokes;
    QColor colour = kMuted;
    colour.setAlpha(spokeAlpha(d));
    painter.setPen(QPen(QBrush(colour), 2.4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, 0.48 * r), QPointF(0, r));
    painter.restore();
  }
}

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {}

// A layout owns its items, and QLayout does not delete those a subclass stores. The widgets
// themselves belong to their parent widget and survive this.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

// Qt walks a layout by raising the index until it gets null, so an index out of range must return
// null and not fail.
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

// Ownership of the item passes to the caller.
QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QSize FlowLayout::sizeHint() const { return minimumSize(); }

// The largest single item decides, because the others can wrap. An empty layout returns the
// invalid size -1 x -1.
QSize FlowLayout::minimumSize() const {
  QSize size(-1, -1);
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  return size;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  doLayout(rect, false);
}

bool FlowLayout::hasHeightForWidth() const { return true; }

// The zero height does no harm: doLayout never reads the rectangle's height.
int FlowLayout::heightForWidth(int width) const { return doLayout(QRect(0, 0, width, 0), true); }

int FlowLayout::doLayout(const QRect& rect, bool testOnly) const {
  int x = rect.x();
  int y = rect.y();
  int lineHeight = 0;
  for (QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    int nextX = x + hint.width() + spacing_;
    // Without its trailing spacing, the item must end within the row. At width 300 and spacing 12,
    // two items of 100 end at 212 and a third would reach 324, so it wraps. The lineHeight test
    // keeps a row's first item in place even when it is too wide, which avoids an empty row.
    if (nextX - spacing_ > rect.right() && lineHeight > 0) {
      x = rect.x();
      y = y + lineHeight + spacing_;
      nextX = x + hint.width() + spacing_;
      lineHeight = 0;
    }
    if (!testOnly) item->setGeometry(QRect(QPoint(x, y), hint));
    x = nextX;
    lineHeight = std::max(lineHeight, hint.height());
  }
  return y + lineHeight - rect.y();
}

RightNoteDelegate::~RightNoteDelegate() = default;

namespace {

// Paints (when painter is set) the row's icons from the right edge leftwards
// and returns where the cursor ends.
int drawIcons(QPainter* painter, const QRect& row, const QModelIndex& index) {
  // In a row from 0 to 299 the cursor starts at 287; two icons land at 269 and 247 and leave it at
  // 243. A missing icon takes no room, so the others move right.
  int cursor = row.right() - 12;
  for (int role = Qt::UserRole + 3; role <= Qt::UserRole + 5; ++role) {
    const QIcon icon = index.data(role).value<QIcon>();
    if (icon.isNull()) continue;
    const QRect square(cursor - 18, row.top() + (row.height() - 18) / 2, 18, 18);
    if (painter) icon.paint(painter, square, Qt::AlignCenter, QIcon::Normal, QIcon::Off);
    cursor -= 22;
  }
  return cursor;
}

}  // namespace

// The null painter makes drawIcons measure only, so the result follows the same icons that paint
// draws.
QRect RightNoteDelegate::noteRect(const QRect& row, const QModelIndex& index) {
  const int cursor = drawIcons(nullptr, row, index);
  return QRect(row.left(), row.top(), cursor - row.left(), row.height());
}

void RightNoteDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  // The base class goes first: its background and selection would otherwise cover the icons and
  // the note.
  QStyledItemDelegate::paint(painter, option, index);
  const int cursor = drawIcons(painter, option.rect, index);
  const QVariant note = index.data(Qt::UserRole + 2);
  // Only a real QString counts as a note; a number under this role is not converted.
  if (note.typeId() != QMetaType::QString || note.toString().isEmpty()) return;
  painter->save();
  // The note follows the theme: the delegate draws it, not the style sheet.
  painter->setPen(QColor(mutedColour()));
  painter->drawText(QRect(option.rect.left(), option.rect.top(), cursor - option.rect.left(),
                          option.rect.height()),
                    Qt::AlignRight | Qt::AlignVCenter, note.toString());
  painter->restore();
}

bool confirmAction(QWidget* parent, const QString& title, const QString& text,
                   const QString& actionLabel) {
  QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::NoButton, parent);
  // Names from the server and from people without an account go into these
  // texts; they are never read as markup.
  box.setTextFormat(Qt::PlainText);
  QPushButton* action = box.addButton(actionLabel, QMessageBox::AcceptRole);
  box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  // Pressing Enter therefore confirms the action.
  box.setDefaultButton(action);
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    // QMessageBox sizes itself to its contents, so a spacer in an extra row across all columns is
    // what widens it to at least 500. The grid takes ownership of the spacer.
    grid->addItem(new QSpacerItem(500, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
  // Escape or closing the window never reports the action button, so both count as a refusal.
  return box.clickedButton() == action;
}

void clearLayout(QLayout* layout) {
  if (!layout) return;
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Deferred deletion lets a button's own click handler clear the layout that holds the button.
    if (QWidget* widget = item->widget()) widget->deleteLater();
    // For a nested layout the item is the layout itself. It is emptied first, because deleting a
    // layout leaves its widgets alive.
    if (QLayout* child = item->layout()) clearLayout(child);
    delete item;
  }
}

// The rest of the text keeps its case: "new Build" becomes "New Build".
QString capitalizeFirst(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toUpper() + text.mid(1);
}

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
  setWordWrap(true);
  setTextFormat(Qt::PlainText);
  // With Ignored, the parent layout disregards the width hint, so long text cannot push its
  // neighbours aside.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MiddleElidedLabel::setFullText(const QString& text) {
  if (text == fullText_) return;
  fullText_ = text;
  setToolTip(text);
  // Must follow the assignment above, since elide reads fullText_.
  elide();
}

QSize MiddleElidedLabel::minimumSizeHint() const {
  // Any width will do: the words are elided to it.
  return {0, QLabel::minimumSizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

QSize MiddleElidedLabel::sizeHint() const {
  const int width = QLabel::sizeHint().width();
  return {width, heightForWidth(width)};
}

int MiddleElidedLabel::heightForWidth(int width) const {
  const int room = roomAt(width);
  const QMargins margins = contentsMargins();
  // Measures the words as elided for the width asked about, not the current text(), which fits the
  // present width. The box is 1 << 20 high, so the height is never the limit.
  const int lines =
      fontMetrics()
          .boundingRect(QRect(0, 0, std::max(1, room), 1 << 20), Qt::TextWordWrap, elidedTo(room))
          .height();
  return lines + margins.top() + margins.bottom() + 2 * margin();
}

int MiddleElidedLabel::roomAt(int width) const {
  const QMargins margins = contentsMargins();
  // indent() is -1 when Qt chooses it, hence the floor of zero; a margin of 4 at width 200 leaves
  // 192.
  return width - margins.left() - margins.right() - 2 * margin() - 2 * std::max(0, indent());
}

QString MiddleElidedLabel::elidedTo(int room) const {
  const QFontMetrics metrics = fontMetrics();
  // Empty parts are kept, so runs of spaces survive the split and join. Without any room the words
  // stay whole.
  QStringList words = fullText_.split(QLatin1Char(' '));
  if (room > 0) {
    for (QString& word : words) {
      if (metrics.horizontalAdvance(word) > room) {
        word = metrics.elidedText(word, Qt::ElideMiddle, room);
      }
    }
  }
  return words.join(QLatin1Char(' '));
}

void MiddleElidedLabel::elide() {
  const QString shown = elidedTo(roomAt(width()));
  // Setting a label's text asks for a new layout, which can resize the label and lead back here;
  // skipping an unchanged text ends that cycle.
  if (shown != text()) setText(shown);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// QLabel::setText is not virtual, so a call through a QLabel pointer bypasses this one and leaves
// the tool tip as it was.
void ElidedLabel::setText(const QString& text) {
  setToolTip(text);
  QLabel::setText(text);
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const { return minimumSizeHint(); }

QSize ElidedLabel::minimumSizeHint() const {
  // Room for a few characters; the rest of a row's width comes from its
  // layout.
  const QMargins margins = contentsMargins();
  return {
      fontMetrics().horizontalAdvance(QStringLiteral("MMMMMM")) + margins.left() + margins.right(),
      QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Replaces QLabel's painting altogether, because that would draw the whole text and cut it off
  // at the edge.
  style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(),
                        isEnabled(), shownText(), foregroundRole());
}

CurrentPageStack::CurrentPageStack(QWidget* parent) : QStackedWidget(parent) {
  // A page switch changes both size hints, so the parent layout has to be told to ask for them
  // again.
  connect(this, &QStackedWidget::currentChanged, this, &QWidget::updateGeometry);
}

QSize CurrentPageStack::sizeHint() const {
  const QWidget* page = currentWidget();
  if (!page) return QStackedWidget::sizeHint();
  return page->sizeHint().expandedTo(page->minimumSize()).boundedTo(page->maximumSize());
}

QSize CurrentPageStack::minimumSizeHint() const {
  const QWidget* page = currentWidget();
  if (!page) return QStackedWidget::minimumSizeHint();
  // Raising to minimumSize also turns the invalid hint of a page without a layout into zero; the
  // page's maximum still has the last word.
  QSize least = page->minimumSizeHint().expandedTo(page->minimumSize());
  return least.boundedTo(page->maximumSize());
}
