/*
 * Draws an engine's badge in code, with no image file, and maps the same exact, case-sensitive
 * engine names to label text.
 */
#include "ui/engine_badge.h"

#include <QPainter>
#include <QPixmap>

QIcon engineIcon(const QString& engine) {
  const bool varn = engine == QLatin1String("varn");
  if (!varn && engine != QLatin1String("wendle")) return {};
  QPixmap pixmap(18, 18);
  // A new pixmap's pixels are uninitialized, so they are cleared before drawing.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink(143, 163, 191);
  if (varn) {
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSize(12);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setPen(ink);
    // U+0394 is the Greek capital delta.
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString(QChar(0x0394)));
  } else {
    painter.setPen(QPen(ink, 1.4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(4, 5, 10, 9));
    // The box spans x 4 to 14 and y 5 to 14, so this line crosses it edge to edge, 3 below its
    // top.
    painter.drawLine(QPointF(4, 8), QPointF(14, 8));
  }
  // Painting ends before the icon takes the pixmap.
  painter.end();
  return QIcon(pixmap);
}

QString engineLabel(const QString& engine) {
  if (engine == QLatin1String("varn")) return QStringLiteral("Varn (delta)");
  if (engine == QLatin1String("wendle")) return QStringLiteral("Wendle (files)");
  return QStringLiteral("checking...");
}
