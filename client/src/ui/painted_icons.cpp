/*
 * Draws small icons in code and builds a few ready-styled widgets. The drawn icons share one path:
 * a maker passes a lambda to paintedIcon, which runs it on a transparent pixmap and wraps the
 * result. The application icon is the exception and comes from embedded images; emptyStatePanel
 * shows it above its texts, and emptyStatePage wraps that panel. The widgets are returned without
 * a parent, so the caller must put them into a layout or otherwise own them.
 */
#include "ui/painted_icons.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <functional>

#include "ui/theme.h"

namespace {

const QColor kAccent(0x35, 0xb6, 0xd4);
const QColor kMuted(0x8f, 0xa3, 0xbf);
const QColor kInkOnAccent(0x06, 0x12, 0x1a);
const QColor kDarkestInk(0x06, 0x0a, 0x14);

// Where this family is not installed, Qt substitutes another font, so the look of the drawn glyphs
// can differ between systems.
QFont glyphFont(int pointSize) {
  QFont font(QStringLiteral("Segoe UI"));
  font.setPointSize(pointSize);
  font.setWeight(QFont::Bold);
  return font;
}

// Round caps reach half the pen's width past the end points: 0.8 for a pen of 1.6. Leave that room
// when moving points.
QPen roundPen(const QColor& colour, qreal width) {
  return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

}  // namespace

QIcon paintedIcon(int size, const std::function<void(QPainter&)>& paint) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is handed to QIcon; a pixmap should not
    // be copied while it is still being painted on.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
  }
  return QIcon(pixmap);
}

// The embedded images live in this static library; referencing them here
// keeps the linker from dropping them.
static void loadImageResources() { Q_INIT_RESOURCE(images); }

// The function-local static registers the resources once, before the first ":/images" path is
// used. loadImageResources stands outside the unnamed namespace because Q_INIT_RESOURCE cannot be
// used inside one.
QIcon makeAppIcon() {
  // Drawn ahead, not painted here: a letter painted at start-up would load
  // the whole font system before the tray icon can show.
  static const bool loaded = (loadImageResources(), true);
  Q_UNUSED(loaded);
  QIcon icon;
  for (int s : {16, 24, 32, 48, 64, 128}) {
    // Each size in the list needs its own file, such as app-48.png for 48. A missing one goes
    // unnoticed here, because QIcon counts as non-null once a file name was added.
    icon.addFile(QStringLiteral(":/images/app-%1.png").arg(s), QSize(s, s), QIcon::Normal);
  }
  return icon;
}

QIcon makeCheckBadgeIcon() {
  return paintedIcon(16, [](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(2, 2, 12, 12));
    p.setPen(roundPen(kInkOnAccent, 1.6));
    // The two strokes share the point (7.1, 10.4), where their round caps close the corner.
    p.drawLine(QPointF(5.0, 8.2), QPointF(7.1, 10.4));
    p.drawLine(QPointF(7.1, 10.4), QPointF(11.0, 5.6));
  });
}

QIcon makeTickGlyphIcon(bool checked) {
  return paintedIcon(16, [checked](QPainter& p) {
    // An unticked icon is still a blank 16 x 16 pixmap, not a null icon, so it takes the same room
    // as a ticked one.
    if (!checked) return;
    p.setPen(kAccent);
    p.setFont(glyphFont(11));
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString(QChar(0x2713)));
  });
}

QIcon makeCheckboxIcon(bool checked) {
  return paintedIcon(16, [checked](QPainter& p) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(checked ? kAccent : kMuted, 1.4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // The outline runs from 1.5 to 14.5 and its pen adds 0.7 on either side, so it stays within
    // the 16 pixels.
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 4, 4, Qt::AbsoluteSize);
    if (!checked) return;
    p.setPen(roundPen(kAccent, 1.9));
    p.drawPolyline(QPolygonF({{4.4, 8.2}, {6.9, 10.7}, {11.6, 5.3}}));
  });
}

QIcon makeStepBadgeIcon(int number, bool active) {
  return paintedIcon(22, [number, active](QPainter& p) {
    if (active) {
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      p.drawEllipse(QRectF(1, 1, 20, 20));
      p.setPen(kDarkestInk);
    } else {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(kMuted, 1.4));
      // The outlined circle is smaller than the filled one because its pen adds 0.7 all round:
      // 19.4 across against 20, so both states look the same size.
      p.drawEllipse(QRectF(2, 2, 18, 18));
      p.setPen(kMuted);
    }
    p.setFont(glyphFont(10));
    p.drawText(QRect(0, 0, 22, 22), Qt::AlignCenter, QString::number(number));
  });
}

QIcon makeCrownIcon() {
  return paintedIcon(18, [](QPainter& p) {
    p.setBrush(Qt::NoBrush);
    QPen pen(kAccent, 1.4);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // drawPolygon joins the last point to the first, which draws the crown's base line. The points
    // mirror each other around x = 9.
    p.drawPolygon(QPolygonF(
        {{3.0, 14.3}, {4.6, 6.2}, {7.0, 9.8}, {9.0, 4.6}, {11.0, 9.8}, {13.4, 6.2}, {15.0, 14.3}}));
  });
}

QIcon makeBlockedIcon() {
  return paintedIcon(18, [](QPainter& p) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kAccent, 1.5));
    p.drawEllipse(QRectF(3.2, 3.2, 11.6, 11.6));
    // The stroke ends about 4.4 from the centre (9, 9), short of the circle's radius of 5.8.
    p.drawLine(QPointF(5.9, 5.9), QPointF(12.1, 12.1));
  });
}

QLabel* makeCheckMarkLabel() {
  auto* label = new QLabel(QString(QChar(0x2713)));
  followTheme(label, [label] {
    label->setStyleSheet(
        QStringLiteral("color:%1;font-weight:700;font-size:15px;").arg(linkColour()));
  });
  label->setFixedWidth(18);
  label->setAlignment(Qt::AlignCenter);
  // An explicitly hidden child stays hidden when its parent is shown, so the mark appears only
  // once someone shows it.
  label->hide();
  return label;
}

QPushButton* makeAccentButton(const QString& text) {
  auto* button = new QPushButton(text);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QPushButton{color:#060a14;background:#f0b429;border:none;border-radius:8px;padding:10px "
      "20px;font-weight:600;}QPushButton:hover{background:#f4c141;}"));
  return button;
}

// The panel takes ownership of action through its layout, so the widget is deleted along with the
// panel.
QWidget* emptyStatePanel(const QString& title, const QString& text, QWidget* action) {
  auto* outer = new QWidget;
  outer->setFixedHeight(280);
  auto* row = new QHBoxLayout(outer);
  row->setContentsMargins(0, 0, 0, 0);
  auto* column = new QVBoxLayout;
  column->setSpacing(10);
  row->addStretch();
  row->addLayout(column);
  row->addStretch();

  auto* icon = new QLabel;
  // No image is 72 pixels wide, so QIcon scales a larger one down; it would not enlarge a smaller
  // one.
  icon->setPixmap(makeAppIcon().pixmap(72, 72));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  auto* titleLabel = new QLabel(title);
  titleLabel->setAlignment(Qt::AlignCenter);
  // Its colour is the theme's text colour (the style sheets' rule).
  titleLabel->setObjectName(QStringLiteral("emptyStateTitle"));
  titleLabel->setStyleSheet(QStringLiteral("font-size:16px;font-weight:700;"));
  column->addWidget(titleLabel);
  auto* textLabel = new QLabel(text);
  textLabel->setAlignment(Qt::AlignCenter);
  // The text is read as HTML: callers must escape characters such as "<" and "&" that are meant
  // literally.
  textLabel->setTextFormat(Qt::RichText);
  textLabel->setWordWrap(true);
  textLabel->setMinimumWidth(460);
  textLabel->setMaximumWidth(520);
  column->addWidget(textLabel);
  if (action) {
    column->addSpacing(6);
    auto* actionRow = new QHBoxLayout;
    actionRow->addStretch();
    actionRow->addWidget(action);
    actionRow->addStretch();
    column->addLayout(actionRow);
  }
  // Takes up what is left of the fixed height, so the contents stay together at the top.
  column->addStretch();
  return outer;
}

QWidget* emptyStatePage(const QString& title, const QString& text, QWidget* action) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  // The panel's height is fixed, so the two equal stretches share the rest: a page 600 high leaves
  // about 160 above and below.
  layout->addStretch();
  layout->addWidget(emptyStatePanel(title, text, action));
  layout->addStretch();
  return page;
}
