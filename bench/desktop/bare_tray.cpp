// The baseline of the tray start-up benchmark: the least a Qt program does
// to show an icon in the system tray. A widgets application with one painted
// icon in the tray, and nothing else.
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap image(32, 32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x35, 0xb6, 0xd4));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(3, 3, 26, 26));
  }
  const QIcon icon(image);
  QSystemTrayIcon tray(icon);
  tray.setToolTip(QStringLiteral("bare tray"));
  tray.show();
  return app.exec();
}
