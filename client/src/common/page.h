// One page of the window. The frame treats every page alike: it calls
// shown() when the page is brought up, and when a page says it changed
// config.json (changed()), it has every other page read it again
// (refresh()). A page never names another page: what one page asks of
// another goes through signals that the window connects.
#pragma once

#include <QWidget>

class Page : public QWidget {
  Q_OBJECT

 public:
  explicit Page(QWidget* parent = nullptr) : QWidget(parent) {}

  // The page was brought up in the window.
  virtual void shown() {}
  // config.json was changed elsewhere: the page shows it again.
  virtual void refresh() {}

 signals:
  // The page changed config.json (its servers, subscriptions or launch
  // targets): the other pages follow.
  void changed();
};
