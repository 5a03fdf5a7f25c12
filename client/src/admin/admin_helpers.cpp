/*
 * Builds the small pieces that admin pages are put together from: copyable text, painted icons,
 * labels, action rows and toolbar actions, along with two sort orders and a JSON list reader.
 * Widgets are created without a parent and go into the caller's layout or back to the caller.
 * Clicks reach the caller's code through Qt connections bound to a context object, so they stop
 * working once that object is destroyed. The three drawn icons share one accent colour.
 */
#include "admin/admin_helpers.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

#include "ui/painted_icons.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

const QColor kAccent(53, 182, 212);

// The check mark and the button that shows it after copying the text.
void addCopyButton(QObject* context, QHBoxLayout* row, const QString& label, int width,
                   const QString& copied) {
  // Hidden explicitly, so showing the page does not show the mark along with it. After the first
  // click it stays visible.
  QLabel* mark = makeCheckMarkLabel();
  mark->setVisible(false);
  row->addWidget(mark);
  auto* button = new QPushButton(label);
  button->setFixedWidth(width);
  row->addWidget(button);
  // The text is captured by value when the row is built, so a click copies that text and not what
  // a widget shows at the time.
  QObject::connect(button, &QPushButton::clicked, context, [mark, copied] {
    QApplication::clipboard()->setText(copied);
    mark->setVisible(true);
  });
}

}  // namespace

// Anything but an array gives an empty list. An element that is not a string keeps its place as an
// empty string: ["a", 3] becomes "a", "".
QStringList jsonToStringList(const QJsonValue& value) {
  QStringList list;
  if (!value.isArray()) return list;
  for (const QJsonValue& element : value.toArray()) list << element.toString();
  return list;
}

void addCopyableText(QObject* context, QBoxLayout* layout, const QString& text) {
  auto* box = new QPlainTextEdit(text);
  box->setReadOnly(true);
  box->setFixedHeight(150);
  layout->addWidget(box);
  auto* row = new QHBoxLayout;
  row->addStretch();
  addCopyButton(context, row, QStringLiteral("Copy message"), 140, text);
  layout->addLayout(row);
}

// The line can display one text while the button copies another.
void addCopyableLine(QObject* context, QBoxLayout* layout, const QString& shown,
                     const QString& copied, bool large) {
  auto* row = new QHBoxLayout;
  auto* line = new QLineEdit(shown);
  line->setReadOnly(true);
  // A text longer than the field then shows its beginning.
  line->setCursorPosition(0);
  line->setStyleSheet(
      large ? QStringLiteral("font-family:Consolas,monospace;font-size:15px;letter-spacing:1px;")
            : QStringLiteral("font-family:Consolas,monospace;"));
  row->addWidget(line, 1);
  addCopyButton(context, row, QStringLiteral("Copy"), 84, copied);
  layout->addLayout(row);
}

QIcon makeServiceAccountIcon() {
  return paintedIcon(18, [](QPainter& p) {
    p.setPen(QPen(kAccent, 1.4));
    p.setBrush(Qt::NoBrush);
    const QPointF centre(9, 9);
    p.drawEllipse(centre, 5.0, 5.0);
    p.drawEllipse(centre, 1.8, 1.8);
    // Eight teeth, one every 45 degrees, each running from radius 5.0 on the ring out to 7.6. At
    // 90 degrees the stroke goes from (14, 9) to (16.6, 9), still inside the 18 unit canvas.
    for (int angle = 0; angle < 360; angle += 45) {
      // Without the save and restore, each turn would add its shift and rotation to those of the
      // turns before.
      p.save();
      p.translate(centre);
      p.rotate(angle);
      p.drawLine(QPointF(0, -5.0), QPointF(0, -7.6));
      p.restore();
    }
  });
}

QIcon makeYouIcon() {
  return paintedIcon(18, [](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(6.3, 2.0, 5.4, 5.4));
    const QPointF body[3] = {{9.0, 8.4}, {15.2, 16.2}, {2.8, 16.2}};
    p.drawPolygon(body, 3);
  });
}

QIcon makeGlobeIcon() {
  return paintedIcon(16, [](QPainter& p) {
    p.setPen(QPen(kAccent, 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    p.drawEllipse(QRectF(5.6, 2.5, 4.8, 11));
    p.drawLine(QPointF(2.7, 8), QPointF(13.3, 8));
  });
}

QIcon makeBlankIcon16() {
  return paintedIcon(16, [](QPainter&) {});
}

// Names differing only in case, such as Game and game, count as equal, so this order does not
// decide which comes first.
bool lessByChannel(const quillbeck::ChannelRecord& a, const quillbeck::ChannelRecord& b) {
  return QString::compare(a.channel, b.channel, Qt::CaseInsensitive) < 0;
}

bool greaterByBuild(const quillbeck::BuildRecord& a, const quillbeck::BuildRecord& b) {
  return a.build > b.build;
}

QLabel* makeAdminPageTitle(const QString& text) {
  auto* title = new QLabel(text);
  // Plain text keeps Qt from reading markup in the text, so a tag would appear as typed.
  title->setTextFormat(Qt::PlainText);
  title->setObjectName(QStringLiteral("pageTitle"));
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;"));
  return title;
}

QLabel* makeAdminFactLine(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QString adminLinkStyle() { return linkStyle(); }

// The link appears only when both key and linkText are given; otherwise the row is just title and
// description.
QLabel* makeAdminActionRow(const QString& title, const QString& description, const QString& key,
                           const QString& linkText) {
  QString html = QStringLiteral("<b>%1</b> — %2").arg(title, description);
  if (!key.isEmpty() && !linkText.isEmpty())
    html += QStringLiteral(" <a href='%1' style='%2'>%3</a>").arg(key, adminLinkStyle(), linkText);
  auto* label = new QLabel(html);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  // With external links off, a click emits linkActivated with the href, which is the key, instead
  // of opening it.
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  return label;
}

void addAdminToolbarAction(QToolBar* toolbar, QObject* context, const QString& text, bool enabled,
                           const std::function<void()>& run) {
  QAction* action = toolbar->addAction(text);
  action->setEnabled(enabled);
  QObject::connect(action, &QAction::triggered, context, run);
}

// Hiding takes the widgets off the screen before clearLayout runs. Nested layouts have no widget
// of their own, so this loop passes over them.
void clearAdminPage(QVBoxLayout* layout) {
  for (int i = 0; i < layout->count(); ++i) {
    if (QWidget* widget = layout->itemAt(i)->widget()) widget->hide();
  }
  clearLayout(layout);
}

QString adminErrorHtml(const QString& text) {
  // Both values are filled in by one arg call, so a %1 inside the text stays as it is.
  return QStringLiteral("<span style='color:%1'>%2</span>")
      .arg(errorColour(), text.toHtmlEscaped());
}

// A click hands run the same key that was given here. Without a link in the row, run is not
// called, and a null pageLayout adds nothing.
void addAdminActionRow(QVBoxLayout* pageLayout, QObject* context, const QString& title,
                       const QString& description, const QString& key, const QString& linkText,
                       const std::function<void(const QString& key)>& run) {
  if (!pageLayout) return;
  QLabel* label = makeAdminActionRow(title, description, key, linkText);
  QObject::connect(label, &QLabel::linkActivated, context, run);
  pageLayout->addWidget(label);
}
