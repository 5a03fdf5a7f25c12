/*
 * Shows each action of the bar as a child widget that the bar places itself, in as many rows as
 * the width needs. actionEvent keeps items_ in step with the bar's actions and does not pass the
 * events to QToolBar, so the base class's own layout never learns of them. Action changes, resizes
 * and layout requests all lead to relayout, which has arrange place the widgets and then fixes the
 * bar's height to the result. heightAtWidth runs the same arrange without moving anything, so a
 * measured height agrees with a placed one.
 */
#include "ui/flow_tool_bar.h"

#include <QAction>
#include <QActionEvent>
#include <QFrame>
#include <QToolButton>
#include <QWidgetAction>
#include <algorithm>

namespace {

// Matches the bar's padding and spacing in the style sheets.
constexpr int kMargin = 8;
constexpr int kSpacing = 6;

// An invalid hint (a plain QWidget gives -1 x -1) counts as zero. The maximum is applied last, so
// a separator with a fixed width of 1 measures 1 whatever its hint says.
QSize itemSize(const QWidget* widget) {
  QSize hint = widget->sizeHint();
  if (!hint.isValid()) hint = QSize(0, 0);
  return hint.expandedTo(widget->minimumSize()).boundedTo(widget->maximumSize());
}

bool expands(const QWidget* widget) {
  return widget->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag;
}

}  // namespace

// Asks isHidden, not isVisible: children of a bar that is not on screen yet are not visible, but
// they must still get their places.
bool FlowToolBar::shown(const Item& item) {
  return item.action->isVisible() && !item.widget->isHidden();
}

FlowToolBar::FlowToolBar(QWidget* parent) : QToolBar(parent) {
  setMovable(false);
  setFloatable(false);
  setMinimumHeight(kMargin * 2);
}

FlowToolBar::~FlowToolBar() = default;

QWidget* FlowToolBar::widgetOf(const QAction* action) const {
  for (const Item& item : items_) {
    if (item.action == action) return item.widget;
  }
  return nullptr;
}

void FlowToolBar::actionEvent(QActionEvent* event) {
  QAction* action = event->action();
  switch (event->type()) {
    case QEvent::ActionAdded: {
      Item item{action, nullptr, false};
      if (auto* widgetAction = qobject_cast<QWidgetAction*>(action);
          widgetAction && widgetAction->defaultWidget()) {
        item.widget = widgetAction->defaultWidget();
        // Reparenting hides a widget; the setVisible call after this chain brings it back.
        item.widget->setParent(this);
      } else if (action->isSeparator()) {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::VLine);
        line->setFixedWidth(1);
        line->setStyleSheet(QStringLiteral("color:rgba(143,163,191,0.25);"));
        item.widget = line;
        item.ownWidget = true;
      } else {
        auto* button = new QToolButton(this);
        button->setDefaultAction(action);
        button->setToolButtonStyle(toolButtonStyle());
        button->setFocusPolicy(Qt::TabFocus);
        item.widget = button;
        item.ownWidget = true;
      }
      item.widget->setVisible(action->isVisible());
      // An action added without a successor has a null before(), which matches no item, so it goes
      // to the end.
      int at = static_cast<int>(items_.size());
      for (int i = 0; i < items_.size(); ++i) {
        if (items_[i].action == event->before()) at = i;
      }
      items_.insert(at, item);
      relayout();
      break;
    }
    case QEvent::ActionChanged:
      if (QWidget* widget = widgetOf(action)) widget->setVisible(action->isVisible());
      relayout();
      break;
    case QEvent::ActionRemoved:
      for (int i = 0; i < items_.size(); ++i) {
        if (items_[i].action != action) continue;
        const Item item = items_.takeAt(i);
        // The item has already left items_ here, so nothing can reach the deleted widget through
        // the list. A widget action's default widget belongs to that action and is only hidden.
        if (item.ownWidget) {
          delete item.widget;
        } else {
          item.widget->hide();
        }
        break;
      }
      relayout();
      break;
    default:
      break;
  }
}

// Works in two passes: the first fills the rows, the second measures each row and, with apply,
// places its widgets. An item wider than the bar is cut to the inner width.
int FlowToolBar::arrange(int width, bool apply) {
  const int inner = std::max(1, width - 2 * kMargin);
  // Rows of indexes into items_, filled greedily.
  QList<QList<int>> rows;
  int x = 0;
  for (int i = 0; i < items_.size(); ++i) {
    if (!shown(items_[i])) continue;
    const int w = std::min(itemSize(items_[i].widget).width(), inner);
    // With a width of 216, inner is 200: items of 90 and 90 take 186, and a third of 40 would
    // reach 232, so it opens a new row.
    if (rows.isEmpty() || (x > 0 && x + kSpacing + w > inner)) {
      rows.append(QList<int>());
      x = 0;
    } else if (x > 0) {
      x += kSpacing;
    }
    rows.last().append(i);
    x += w;
  }
  int y = kMargin;
  for (const QList<int>& row : rows) {
    int used = 0;
    int height = 0;
    int expanding = 0;
    for (int i : row) {
      const QSize size = itemSize(items_[i].widget);
      used += std::min(size.width(), inner);
      height = std::max(height, size.height());
      if (expands(items_[i].widget)) ++expanding;
    }
    used += kSpacing * (static_cast<int>(row.size()) - 1);
    if (apply) {
      const int extra = std::max(0, inner - used);
      int left = kMargin;
      int shared = 0;
      for (int i : row) {
        QWidget* widget = items_[i].widget;
        const QSize size = itemSize(widget);
        int w = std::min(size.width(), inner);
        if (expanding > 0 && expands(widget)) {
          // Taking differences of running totals hands out every spare pixel despite integer
          // division: 10 pixels among 3 widgets become 3, 3 and 4.
          const int share = (shared + 1) * extra / expanding - shared * extra / expanding;
          ++shared;
          w += share;
        }
        const int h = std::min(size.height(), height);
        widget->setGeometry(left, y + (height - h) / 2, w, h);
        left += w + kSpacing;
      }
    }
    y += height + kSpacing;
  }
  // The loop adds spacing after every row, so the last one is taken back. Without rows the result
  // is just the two margins.
  if (!rows.isEmpty()) y -= kSpacing;
  if (apply) rows_ = static_cast<int>(rows.size());
  return y + kMargin;
}

int FlowToolBar::heightAtWidth(int width) const {
  // The cast is sound because arrange writes to members and widgets only when apply is true.
  return const_cast<FlowToolBar*>(this)->arrange(width, false);
}

void FlowToolBar::relayout() {
  // Fixing the height can resize the bar, and resizeEvent calls relayout again; the flag ends that
  // recursion.
  if (arranging_) return;
  arranging_ = true;
  const int height = arrange(width(), true);
  // The parent's layout follows the bar's width; the bar asks for the
  // height its rows need at that width.
  if (minimumHeight() != height || maximumHeight() != height) setFixedHeight(height);
  arranging_ = false;
  updateGeometry();
}

void FlowToolBar::resizeEvent(QResizeEvent* event) {
  QToolBar::resizeEvent(event);
  relayout();
}

bool FlowToolBar::event(QEvent* event) {
  const bool handled = QToolBar::event(event);
  // A button's text or a widget's size changed.
  if (event->type() == QEvent::LayoutRequest) relayout();
  return handled;
}

// The size of a single row holding all shown items, so a layout with enough room never makes the
// bar wrap.
QSize FlowToolBar::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const Item& item : items_) {
    if (!shown(item)) continue;
    const QSize size = itemSize(item.widget);
    width += (width > 0 ? kSpacing : 0) + size.width();
    height = std::max(height, size.height());
  }
  return {width + 2 * kMargin, height + 2 * kMargin};
}

// The width is that of the widest single item, since everything else can wrap below it.
QSize FlowToolBar::minimumSizeHint() const {
  int width = 0;
  for (const Item& item : items_) {
    if (shown(item)) width = std::max(width, itemSize(item.widget).width());
  }
  return {width + 2 * kMargin, 2 * kMargin};
}
