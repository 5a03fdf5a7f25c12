// A tool bar whose buttons wrap into further rows when the bar is narrower
// than one row: no action ever goes into an overflow menu.
#pragma once

#include <QList>
#include <QToolBar>

class QAction;

class FlowToolBar : public QToolBar {
  Q_OBJECT

 public:
  explicit FlowToolBar(QWidget* parent = nullptr);
  ~FlowToolBar() override;

  // The button or widget that shows the action; null for an action the bar
  // does not hold.
  QWidget* widgetOf(const QAction* action) const;
  // The height the bar takes at the given width (all rows and margins).
  int heightAtWidth(int width) const;
  int rowCount() const { return rows_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void actionEvent(QActionEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Item {
    QAction* action;
    QWidget* widget;
    bool ownWidget;
  };
  static bool shown(const Item& item);
  // Places the shown items in rows at the width; with apply, sets their
  // geometry too. Returns the height the rows take.
  int arrange(int width, bool apply);
  void relayout();
  QList<Item> items_;
  int rows_ = 0;
  bool arranging_ = false;
};
