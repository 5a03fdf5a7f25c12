#include "ui/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPolygonF>
#include <QWidget>
#include <string>

#include "platform/whole_file.h"
#include "quillbeck/config_store.h"
#include "shell/single_instance.h"

namespace {

QImage paintPolyline(int size, const QPolygonF& line, const QColor& colour, qreal width) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(line);
  return image;
}

}  // namespace

QString ThemeImages::folder() {
  if (!folder_.isEmpty()) return folder_;
  // The user's private folder of the instance channel: a name that someone
  // else made first, or a link put in its place, is passed over for the
  // next place, as for the channel.
  QString err;
  folder_ = instanceSocketFolder(&err);
  return folder_;
}

QString ThemeImages::paintOnce(QString& kept, const QString& name, int size, const QPolygonF& line,
                               const QColor& colour, qreal width) {
  if (!kept.isEmpty()) return kept;
  const QString dir = folder();
  if (dir.isEmpty()) return {};
  const QString path = dir + QLatin1Char('/') + name;
  ++paintCount_;
  // Every client of this user shares the folder: the file is replaced whole,
  // so a client reading its sheet's image never sees one half written, and
  // an image that could not be written (a full disk) is not named.
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) ||
      !paintPolyline(size, line, colour, width).save(&buffer, "PNG")) {
    return kept;
  }
  if (platform::replaceFile(QFile::encodeName(path).toStdString(),
                            std::string_view(png.constData(), static_cast<size_t>(png.size())),
                            false, nullptr)) {
    kept = path;
  }
  return kept;
}

QString ThemeImages::checkMarkImagePath() {
  return paintOnce(checkMark_, QStringLiteral("quillbeck-check.png"), 15,
                   QPolygonF({{3.4, 7.8}, {6.0, 10.6}, {11.4, 4.6}}), QColor(0x35, 0xb6, 0xd4),
                   1.9);
}

QString ThemeImages::caretImagePath() {
  return paintOnce(caret_, QStringLiteral("quillbeck-caret.png"), 12,
                   QPolygonF({{3.0, 4.5}, {6.0, 7.6}, {9.0, 4.5}}), QColor(0x8f, 0xa3, 0xbf), 1.6);
}

QString currentTheme(const quillbeck::ConfigStore& config) {
  const QString theme = config.read().theme;
  return theme.isEmpty() ? QStringLiteral("dark") : theme;
}

QString themeStyleSheet(const QString& name, ThemeImages& images) {
  QString sheet =
      QString::fromUtf8(name == QLatin1String("light") ? kLightStyleSheet : kDarkStyleSheet);
  sheet.replace(QLatin1String("%CHECKMARK%"),
                QDir::fromNativeSeparators(images.checkMarkImagePath()));
  sheet.replace(QLatin1String("%CARET%"), QDir::fromNativeSeparators(images.caretImagePath()));
  return sheet;
}

namespace {

// The application keeps the name of the theme it shows, beside its sheet.
constexpr const char* kThemeProperty = "quillbeckTheme";

ThemeSwitch* themeSwitch() {
  // Owned by the application: it goes with it.
  static QPointer<ThemeSwitch> one;
  if (!one && qApp) one = new ThemeSwitch(qApp);
  return one;
}

bool lightTheme() {
  return qApp && qApp->property(kThemeProperty).toString() == QLatin1String("light");
}

}  // namespace

QString linkColour() {
  return lightTheme() ? QStringLiteral("#14658a") : QStringLiteral("#35b6d4");
}

QString mutedColour() {
  return lightTheme() ? QStringLiteral("#4b5870") : QStringLiteral("#8fa3bf");
}

QString errorColour() {
  return lightTheme() ? QStringLiteral("#b3261e") : QStringLiteral("#e06c75");
}

QString warningColour() {
  return lightTheme() ? QStringLiteral("#8a5a00") : QStringLiteral("#f0b429");
}

QString linkStyle() { return QStringLiteral("color:%1;text-decoration:none").arg(linkColour()); }

void followTheme(QWidget* widget, const std::function<void()>& restyle) {
  restyle();
  if (ThemeSwitch* notifier = themeSwitch()) {
    QObject::connect(notifier, &ThemeSwitch::switched, widget, [restyle] { restyle(); });
  }
}

bool applyTheme(const QString& name, ThemeImages& images, const ApplyThemeOptions& options) {
  qApp->setProperty(kThemeProperty, name == QLatin1String("light") ? name : QStringLiteral("dark"));
  qApp->setStyleSheet(themeStyleSheet(name, images));
  if (ThemeSwitch* notifier = themeSwitch()) emit notifier->switched();
  if (!options.store) return true;
  return options.store->update([&name](quillbeck::Config& config) {
    config.theme = name;
    return true;
  });
}
