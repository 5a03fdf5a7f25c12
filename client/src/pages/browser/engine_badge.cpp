/*
 * Paints the badge in code on a transparent pixmap; the engine name is matched exactly, case
 * included, and an unknown name yields a null QIcon.
 */
#include "pages/browser/engine_badge.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

QIcon engineBadgeIcon(const QString& engine) {
  const bool varn = engine == QStringLiteral("varn");
  if (!varn && engine != QStringLiteral("wendle")) return {};
  QPixmap pixmap(18, 18);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor muted(143, 163, 191);
  if (varn) {
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSize(12);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    p.setPen(muted);
    p.drawText(pixmap.rect(), Qt::AlignCenter, QString(QChar(0x0394)));
  } else {
    p.setPen(QPen(muted, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(4, 5, 10, 9));
    p.drawLine(QPointF(4, 8), QPointF(14, 8));
  }
  // The painter has to let go of the pixmap before the icon copies it.
  p.end();
  return QIcon(pixmap);
}
