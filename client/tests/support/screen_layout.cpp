#include "screen_layout.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "ui/flow_tool_bar.h"
#include "ui/small_widgets.h"

namespace qbdesktop {
namespace {

// The widget that shows a tool bar's action.
QWidget* actionWidget(QToolBar* bar, QAction* action) {
  if (auto* flow = qobject_cast<FlowToolBar*>(bar)) return flow->widgetOf(action);
  return bar->widgetForAction(action);
}

}  // namespace

QStringList layoutFaults(QWidget* window) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  QStringList faults;
  const QRect frame = window->rect();
  for (QToolBar* bar : window->findChildren<QToolBar*>()) {
    if (!bar->isVisible()) continue;
    const QRect barRect(bar->mapTo(window, QPoint(0, 0)), bar->size());
    if (!frame.contains(barRect)) faults << "tool bar outside the window";
    for (QToolButton* button : bar->findChildren<QToolButton*>("qt_toolbar_ext_button")) {
      if (button->isVisible()) faults << "tool bar overflow menu shown";
    }
    for (QAction* action : bar->actions()) {
      if (!action->isVisible() || action->isSeparator()) continue;
      const QString name = action->text().isEmpty() ? QStringLiteral("(a widget)") : action->text();
      QWidget* widget = actionWidget(bar, action);
      if (!widget || !widget->isVisible()) {
        faults << "action not shown: " + name;
      } else if (!bar->rect().contains(widget->geometry())) {
        faults << "action outside its bar: " + name;
      }
    }
  }
  // A stack of tool bars as tall as its current bar: no empty band below a
  // bar of one row because another bar of the stack has more rows.
  for (QStackedWidget* stack : window->findChildren<QStackedWidget*>()) {
    auto* bar = qobject_cast<QToolBar*>(stack->currentWidget());
    if (!stack->isVisible() || !bar) continue;
    const int band = stack->height() - std::max(bar->height(), stack->minimumHeight());
    if (band > 1) faults << QStringLiteral("empty band of %1 px under a tool bar").arg(band);
  }
  // A page in a scroll area fits its width: what stands right of the view
  // (a button, the end of a wrapped text) is out of sight.
  for (QScrollArea* area : window->findChildren<QScrollArea*>()) {
    if (!area->isVisible() || !area->widget() || !area->horizontalScrollBar()->isVisible())
      continue;
    faults << QStringLiteral("page wider than its view (%1 of %2 px): %3")
                  .arg(area->viewport()->width())
                  .arg(area->widget()->width())
                  .arg(area->widget()->objectName());
  }
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty()) continue;
    const QString name = label->text().left(60);
    if (label->wordWrap()) {
      if (label->heightForWidth(label->width()) > label->height() + 1) {
        faults << "wrapped label loses lines: " + name;
      }
    } else if (label->minimumSizeHint().width() > label->width() + 1 ||
               label->sizeHint().width() > label->width() + 1) {
      faults << QStringLiteral("label cut (%1 of %2 px): ")
                        .arg(label->width())
                        .arg(label->sizeHint().width()) +
                    name;
    }
  }
  return faults;
}

namespace {

// The relative luminance of a colour (sRGB).
double luminance(QRgb colour) {
  const auto channel = [](int value) {
    const double v = value / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) +
         0.0722 * channel(qBlue(colour));
}

double contrast(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The lowest contrast of the text drawn in rect of the image. The
// background is the colour drawn most often. A text's anti-aliased edges lie
// on the line from the background to the text's own colour, which its
// strokes reach: so the text colours are found farthest first, each taking
// the pixels in its direction from the background (its edges) with it, and
// a direction that only a few pixels take is no text.
double lowestTextContrast(const QImage& image, const QRect& rect,
                          const QList<QColor>& spanColours = {}) {
  const QRect inside = rect.intersected(image.rect());
  QHash<QRgb, int> counts;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  }
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      background = it.key();
    }
  }
  struct Drawn {
    double dr, dg, db, length;
    QRgb colour;
    int count;
  };
  constexpr double kMinLength = 40.0;  // nearer the background: faint edges only
  std::vector<Drawn> drawn;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    const double dr = qRed(it.key()) - qRed(background);
    const double dg = qGreen(it.key()) - qGreen(background);
    const double db = qBlue(it.key()) - qBlue(background);
    const double length = std::sqrt(dr * dr + dg * dg + db * db);
    if (length >= kMinLength) drawn.push_back({dr, dg, db, length, it.key(), it.value()});
  }
  std::sort(drawn.begin(), drawn.end(),
            [](const Drawn& a, const Drawn& b) { return a.length > b.length; });
  constexpr double kSameDirection = 0.97;  // cosine: within about 14 degrees
  constexpr int kMinPixels = 12;
  std::vector<bool> taken(drawn.size(), false);
  double lowest = 21.0;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    if (taken[i]) continue;
    const Drawn& ink = drawn[i];
    int pixels = 0;
    for (std::size_t j = i; j < drawn.size(); ++j) {
      if (taken[j]) continue;
      const Drawn& d = drawn[j];
      const double cosine =
          (ink.dr * d.dr + ink.dg * d.dg + ink.db * d.db) / (ink.length * d.length);
      if (cosine < kSameDirection) continue;
      taken[j] = true;
      pixels += d.count;
    }
    if (pixels >= kMinPixels) lowest = std::min(lowest, contrast(ink.colour, background));
  }
  // A rich-text span of its own colour in the direction of a stronger one
  // (a muted note beside the label's text) is counted where it is drawn:
  // its strokes show its colour again and again.
  for (const QColor& span : spanColours) {
    int pixels = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
      const QRgb c = it.key();
      if (std::abs(qRed(c) - span.red()) + std::abs(qGreen(c) - span.green()) +
              std::abs(qBlue(c) - span.blue()) <=
          12)
        pixels += it.value();
    }
    if (pixels >= kMinPixels) lowest = std::min(lowest, contrast(span.rgb(), background));
  }
  return lowest;
}

// The colours that a label's rich text gives its spans of its own.
QList<QColor> spanColours(const QLabel* label) {
  QList<QColor> colours;
  if (!Qt::mightBeRichText(label->text()) && label->textFormat() != Qt::RichText) return colours;
  QTextDocument document;
  document.setHtml(label->text());
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || fragment.text().trimmed().isEmpty()) continue;
      const QBrush brush = fragment.charFormat().foreground();
      if (brush.style() != Qt::NoBrush && !colours.contains(brush.color()))
        colours << brush.color();
    }
  }
  return colours;
}

}  // namespace

QStringList faintText(QWidget* window) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const qreal scale = shot.devicePixelRatio();
  const auto inWindow = [&](QWidget* widget, const QRect& rect) {
    return QRect(widget->mapTo(window, rect.topLeft()) * scale, rect.size() * scale);
  };
  QStringList faint;
  const auto check = [&](const QString& what, const QRect& area, const QList<QColor>& spans = {}) {
    if (area.isEmpty()) return;
    const double ratio = lowestTextContrast(shot, area, spans);
    if (ratio < 4.5) faint << QStringLiteral("%1 (%2)").arg(what.left(60)).arg(ratio, 0, 'f', 2);
  };
  const auto seen = [](QWidget* widget) {
    return widget->isVisible() && widget->isEnabled() && !widget->visibleRegion().isEmpty();
  };
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (!seen(label) || label->text().trimmed().isEmpty()) continue;
    if (!label->pixmap().isNull()) continue;
    check(label->text(), inWindow(label, label->visibleRegion().boundingRect()),
          spanColours(label));
  }
  // A button's name, inside its frame.
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (!seen(button) || button->text().trimmed().isEmpty()) continue;
    const QRect inner = button->visibleRegion().boundingRect().adjusted(4, 4, -4, -4);
    check(button->text(), inWindow(button, inner));
  }
  // A bar's figure, on the bar's chunk and beside it, each part measured
  // on its own ground (a few pixels away from where the chunk ends).
  for (QProgressBar* bar : window->findChildren<QProgressBar*>()) {
    if (!seen(bar) || !bar->isTextVisible() || bar->text().isEmpty()) continue;
    const QRect figure = bar->fontMetrics().boundingRect(bar->rect(), Qt::AlignCenter, bar->text());
    QRect chunk;
    if (auto* percent = qobject_cast<PercentBar*>(bar)) {
      chunk = percent->chunkRect();
    } else {
      const qint64 span = qint64(bar->maximum()) - bar->minimum();
      const int width =
          span > 0 ? static_cast<int>(bar->width() * (qint64(bar->value()) - bar->minimum()) / span)
                   : 0;
      chunk = QRect(0, 0, width, bar->height());
    }
    constexpr int kAside = 3;
    const QRect onChunk = figure.intersected(chunk.adjusted(0, 0, -kAside, 0));
    const QRect beside =
        figure.intersected(QRect(chunk.right() + 1 + kAside, 0, bar->width(), bar->height()));
    const QRect shown = bar->visibleRegion().boundingRect();
    check(bar->text() + QStringLiteral(" on the bar's chunk"), inWindow(bar, onChunk & shown));
    check(bar->text() + QStringLiteral(" beside the bar's chunk"), inWindow(bar, beside & shown));
  }
  // The rows a note delegate draws: the row's text and its note, left of
  // the row's icons and right of its selection mark.
  for (QListWidget* list : window->findChildren<QListWidget*>()) {
    if (!seen(list) || !dynamic_cast<RightNoteDelegate*>(list->itemDelegate())) continue;
    QWidget* viewport = list->viewport();
    const QRect shown = viewport->visibleRegion().boundingRect();
    for (int row = 0; row < list->count(); ++row) {
      QListWidgetItem* item = list->item(row);
      const QRect rect = list->visualItemRect(item);
      if (item->isHidden() || !rect.intersects(shown)) continue;
      // A row's icon (a mark, not text) stands before its text; its note
      // is drawn right-aligned and is measured on its own.
      const int icon = item->icon().isNull() ? 0 : list->iconSize().width() + 30;
      const QRect text = RightNoteDelegate::noteRect(rect, list->model()->index(row, 0))
                             .adjusted(4 + icon, 0, 0, 0)
                             .intersected(shown);
      const QString note = item->data(Qt::UserRole + 2).toString();
      const int noteWidth = note.isEmpty() ? 0 : list->fontMetrics().horizontalAdvance(note) + 4;
      const QRect noteArea(text.right() - noteWidth, text.top(), noteWidth, text.height());
      check(item->text(), inWindow(viewport, text.adjusted(0, 0, -noteWidth, 0)));
      if (!note.isEmpty())
        check(item->text() + QStringLiteral(" · ") + note,
              inWindow(viewport, noteArea.intersected(text)));
    }
  }
  return faint;
}

}  // namespace qbdesktop
