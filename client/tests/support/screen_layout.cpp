#include "screen_layout.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>

#include "ui/flow_tool_bar.h"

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

}  // namespace qbdesktop
