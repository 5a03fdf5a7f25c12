// Work of a sync that runs on the global thread pool.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace quillbeck {

// Runs the task on the global pool and hands its result to done on the
// owner's thread. The watcher is the owner's child until then, so an owner
// that goes first can find and await it.
template <typename Result, typename Task, typename Done>
void runOnPool(QObject* owner, Task task, Done done) {
  auto* watcher = new QFutureWatcher<Result>(owner);
  QObject::connect(watcher, &QFutureWatcher<Result>::finished, owner, [watcher, done] {
    const Result result = watcher->result();
    watcher->deleteLater();
    done(result);
  });
  watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), task));
}

}  // namespace quillbeck
