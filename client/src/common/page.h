// One page of the window. The frame treats every page alike: it calls
// shown() when the page is brought up, and when a page says it changed
// config.json (changed()), it has every other page read it again
// (refresh()). A page never names another page: what one page asks of
// another goes through signals that the window connects.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace quillbeck {
class ConfigStore;
struct Config;
}  // namespace quillbeck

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

 public:
  // The change rule: every write of config.json that a page makes goes
  // through here. change runs under the store's lock as in
  // ConfigStore::update, and when it returned true and the file was
  // written, the page says changed() before this returns: the other pages
  // never keep showing a server or subscription that has gone. False, with
  // error, only when the lock could not be taken or the file not written.
  bool updateConfig(const quillbeck::ConfigStore& store,
                    const std::function<bool(quillbeck::Config&)>& change,
                    QString* error = nullptr);
};
