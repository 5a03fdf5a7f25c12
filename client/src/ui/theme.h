// The two looks of the desktop client and what their style sheets need: the
// theme stored in config.json, the two painted images the sheets refer to,
// and the application-wide sheet itself.
#pragma once

#include <QColor>
#include <QObject>
#include <QPolygonF>
#include <QString>
#include <functional>

class QWidget;

namespace quillbeck {
class ConfigStore;
}

extern const char* const kDarkStyleSheet;
extern const char* const kLightStyleSheet;

// Paints the images the style sheets refer to, once per run, into the
// user's private folder of the instance channel (instanceSocketFolder: owner
// and mode checked, with its fallbacks).
class ThemeImages {
 public:
  // "quillbeck-check.png" and "quillbeck-caret.png"; empty when the folder
  // or the file could not be made.
  QString checkMarkImagePath();
  QString caretImagePath();
  int paintCount() const { return paintCount_; }

 private:
  QString folder();
  QString paintOnce(QString& kept, const QString& name, int size, const QPolygonF& line,
                    const QColor& colour, qreal width);
  QString folder_;
  QString checkMark_;
  QString caret_;
  int paintCount_ = 0;
};

// "theme" of the store's config.json, or "dark" when it is missing or not a
// string.
QString currentTheme(const quillbeck::ConfigStore& config);

// The sheet of the named theme ("light" exactly selects the light one) with
// its two placeholders replaced by the image paths in forward slashes.
QString themeStyleSheet(const QString& name, ThemeImages& images);

struct ApplyThemeOptions {
  // The config store to keep the name in (a choice of the user). The
  // start-up applies the stored theme without one and writes no file.
  const quillbeck::ConfigStore* store = nullptr;
};

// Sets the sheet on the whole application; with a store, saves the name as
// "theme" in its config.json. False only when that save failed.
bool applyTheme(const QString& name, ThemeImages& images, const ApplyThemeOptions& options = {});

// Colours of text that the style sheets cannot reach: links and spans inside
// rich text, and what item delegates draw. Each is the one of the theme
// applied last (dark before any), and reads at 4.5:1 or better on that
// theme's backgrounds, selected list rows included.
QString linkColour();     // links and accented words
QString mutedColour();    // notes and hints
QString errorColour();    // failures
QString warningColour();  // notices that ask for attention
// "color:<link colour>;text-decoration:none", for an <a> of rich text.
QString linkStyle();

// Tells the widgets that follow the theme that applyTheme applied one.
class ThemeSwitch : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void switched();
};

// Runs restyle now, and again after each applyTheme for as long as the
// widget lives: a style sheet or rich text made with the colours above is
// made again for the theme that shows.
void followTheme(QWidget* widget, const std::function<void()>& restyle);
