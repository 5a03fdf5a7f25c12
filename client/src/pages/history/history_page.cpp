/*
 * Shows the download history as a table, with running syncs on top and the stored entries below
 * them, newest first. A sync that ends enters through logDownload, waits in pending_ until its
 * install size is known, goes to writer_ and comes back through written, which reads the file
 * again and rebuilds the table. Removing and clearing also go through writer_, so the page itself
 * only reads the file. The row indexes kept in the cells point into shown_ and hold until the next
 * refresh replaces both. Folder sizes are counted on another thread, one folder at a time, and the
 * result is picked up on the page's own thread.
 */
#include "pages/history/history_page.h"

#include <QDateTime>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QSet>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstdio>

#include "common/byte_size.h"
#include "pages/history/download_history.h"
#include "pages/subscriptions/subscription_ops.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "ui/engine_badge.h"
#include "ui/flow_tool_bar.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

// The order must match the header titles and the cell lists that are passed to setRow;
// kColumnCount has to stay last, since its value is the number of columns.
enum Column { kWhen, kSubscription, kChannel, kBuild, kEngine, kResult, kSize, kColumnCount };

// Every cell carries the index of its entry in the file; the running row -1.
constexpr int kRunningRow = -1;

QString engineOrDefault(const QString& engine) {
  return engine.isEmpty() ? QStringLiteral("wendle") : engine;
}

// A negative percent means that no figure is known, so none is shown.
QString runningResult(int percent) {
  return percent < 0 ? QStringLiteral("Downloading...")
                     : QStringLiteral("Downloading %1%").arg(percent);
}

// No column that gives up width for others gets narrower than this.
constexpr int kLeastColumnWidth = 56;

// Expects the cells in Column order; a cell missing from the list becomes empty. The table takes
// ownership of the items. The three columns that fitColumns may squeeze carry their full text as a
// tool tip.
void setRow(QTableWidget* table, int row, const QStringList& cells, int index) {
  for (int c = 0; c < kColumnCount; ++c) {
    auto* item = new QTableWidgetItem(cells.value(c));
    item->setData(Qt::UserRole, index);
    if (c == kBuild || c == kSubscription || c == kChannel) item->setToolTip(cells.value(c));
    table->setItem(row, c, item);
  }
}

}  // namespace

HistoryPage::HistoryPage(const ClientContext& ctx_, const QString& historyFile, QWidget* parent)
    : Page(parent), ctx(ctx_), historyFile_(historyFile), writer_(historyFile) {
  connect(&writer_, &HistoryWriter::done, this, &HistoryPage::written);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* toolbar = new FlowToolBar;
  toolbar->addAction(QStringLiteral("Remove selected"), this, &HistoryPage::removeSelectedHistory);
  toolbar->addAction(QStringLiteral("Clear all"), this, &HistoryPage::clearHistory);
  root->addWidget(toolbar);
  notice = new QLabel;
  notice->setObjectName(QStringLiteral("historyNotice"));
  notice->setWordWrap(true);
  // Error texts can contain paths and system messages, which must not be read as markup.
  notice->setTextFormat(Qt::PlainText);
  notice->setContentsMargins(12, 6, 12, 6);
  followTheme(notice, [notice = notice] {
    notice->setStyleSheet(QStringLiteral("color:%1;").arg(errorColour()));
  });
  notice->hide();
  root->addWidget(notice);

  historyTable = new QTableWidget(0, kColumnCount);
  historyTable->setHorizontalHeaderLabels({QStringLiteral("When"), QStringLiteral("Subscription"),
                                           QStringLiteral("Channel"), QStringLiteral("Build"),
                                           QStringLiteral("Engine"), QStringLiteral("Result"),
                                           QStringLiteral("Size")});
  historyTable->verticalHeader()->hide();
  historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  historyTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  historyTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
  historyTable->setShowGrid(false);
  // Every column stays in sight: see fitColumns. Long texts (a Varn build
  // id has 64 characters) are elided in the middle.
  historyTable->setTextElideMode(Qt::ElideMiddle);
  historyTable->setWordWrap(false);
  historyTable->horizontalHeader()->setTextElideMode(Qt::ElideRight);
  historyTable->horizontalHeader()->setStretchLastSection(false);
  // fitColumns sets the widths itself, which the stretching and fit-to-contents modes would not
  // allow.
  historyTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // The viewport is watched and not the table, because its width also changes when a scroll bar
  // comes or goes.
  historyTable->viewport()->installEventFilter(this);
  root->addWidget(historyTable, 1);
  // The finished walk belongs to the front entry: walks are started for the front only, and
  // writePending does not take an entry whose walkDir is still set. Clearing walkDir is what marks
  // the entry as ready.
  connect(&walk_, &QFutureWatcher<qint64>::finished, this, [this] {
    pending_.front().entry.size = walk_.result();
    pending_.front().walkDir.clear();
    writePending();
  });
}

// Saves what is still pending. The signals are cut first so that no handler runs on a page being
// destroyed, then the running walk is waited for, which can take as long as counting that folder.
HistoryPage::~HistoryPage() {
  walk_.disconnect(this);
  writer_.disconnect(this);
  walk_.waitForFinished();
  if (pending_.isEmpty()) return;
  // With the finished signal disconnected, the front entry's size has to be fetched here. Entries
  // behind it that also needed a walk are saved without a size.
  if (!pending_.front().walkDir.isEmpty() && walk_.isFinished() && !walk_.isCanceled() &&
      walk_.future().resultCount() > 0) {
    pending_.front().entry.size = walk_.result();
  }
  QList<DownloadHistoryEntry> entries;
  for (const Pending& p : pending_) entries.append(p.entry);
  // The writer's own end waits for this last job; nobody is left to be
  // told on the page.
  connect(&writer_, &HistoryWriter::done, &writer_, [](const HistoryWriteResult& result) {
    if (!result.error.isEmpty()) {
      std::fprintf(stderr, "quillbeck-client: download history not saved: %s\n",
                   qPrintable(result.error));
    }
  }, Qt::DirectConnection);
  writer_.add(entries);
}

// Does nothing while a walk is running, so it may be called after every change to the queue.
void HistoryPage::startNextWalk() {
  if (pending_.isEmpty() || pending_.front().walkDir.isEmpty() || walk_.isRunning()) return;
  const QString dir = pending_.front().walkDir;
  // The folder name is captured by value, so the worker thread does not touch the page.
  walk_.setFuture(QtConcurrent::run([dir] { return installedSize(dir); }));
}

// Sends the ready entries at the front and stops at the first that waits for its size, so the file
// keeps the order in which the syncs ended. If A is being measured when B fails, B waits too, and
// both are then sent together.
void HistoryPage::writePending() {
  QList<DownloadHistoryEntry> ready;
  while (!pending_.isEmpty() && pending_.front().walkDir.isEmpty()) {
    ready.append(pending_.takeFirst().entry);
  }
  if (!ready.isEmpty()) {
    entriesWriting_ += static_cast<int>(ready.size());
    writer_.add(ready);
  }
  startNextWalk();
}

// Handles the end of a writer job. A failure shows in the notice; a message box comes on top only
// when the result has a title in what. The table is read again in either case, so it shows the
// file and not the wish.
void HistoryPage::written(const HistoryWriteResult& result) {
  entriesWriting_ -= result.sent;
  entriesUnwritten_ = result.unwritten;
  showSaveProblem(result.error);
  if (!result.error.isEmpty() && !result.what.isEmpty()) {
    QMessageBox::warning(window(), result.what,
                         QStringLiteral("The download history was not changed: %1").arg(result.error));
  }
  refreshHistoryTable();
}

// An empty text clears the earlier problem, so one successful write takes the notice away unless a
// read problem remains.
void HistoryPage::showSaveProblem(const QString& problem) {
  saveProblem_ = problem;
  showNotice();
}

// A save problem hides a read problem while both exist; the notice disappears when both are empty.
void HistoryPage::showNotice() {
  if (!saveProblem_.isEmpty()) {
    notice->setText(
        QStringLiteral("The download history could not be saved: %1").arg(saveProblem_));
  } else if (!readProblem_.isEmpty()) {
    notice->setText(QStringLiteral("The download history cannot be read: %1").arg(readProblem_));
  }
  notice->setVisible(!saveProblem_.isEmpty() || !readProblem_.isEmpty());
}

void HistoryPage::fillRunningRow(int row, const QString& name, int percent) {
  const quillbeck::Config config = ctx.config->read();
  const quillbeck::Subscription* found = config.findSubscription(name);
  // For a subscription that is no longer in the config an empty one stands in, so the row shows no
  // channel and the default engine.
  const quillbeck::Subscription sub = found ? *found : quillbeck::Subscription();
  setRow(historyTable, row,
         {QStringLiteral("now"), name, sub.channel, QString(),
          engineLabel(engineOrDefault(sub.engine)), runningResult(percent), QString()},
         kRunningRow);
}

QStringList HistoryPage::runningDownloads() const {
  QStringList names;
  for (const RunningDownload& each : running_) names.append(each.sub);
  return names;
}

void HistoryPage::refreshHistoryTable() {
  const QList<DownloadHistoryEntry> entries = loadHistory(historyFile_, &readProblem_);
  // Kept in file order, because the index in each row's cells is a position in this list.
  shown_ = entries;
  showNotice();
  // Going through zero rows discards the old items, so no cell of the previous content can remain.
  historyTable->setRowCount(0);
  const int extra = static_cast<int>(running_.size());
  historyTable->setRowCount(static_cast<int>(entries.size()) + extra);
  for (int row = 0; row < extra; ++row) {
    fillRunningRow(row, running_.at(row).sub, running_.at(row).percent);
  }
  // The file has the oldest entry first, the table the newest. With 3 entries and 1 running sync,
  // entry 2 goes to row 1, entry 1 to row 2 and entry 0 to row 3.
  for (int i = static_cast<int>(entries.size()) - 1, row = extra; i >= 0; --i, ++row) {
    const DownloadHistoryEntry& e = entries.at(i);
    const QDateTime when = QDateTime::fromString(e.ts, Qt::ISODate);
    setRow(historyTable, row,
           {when.isValid() ? when.toString(QStringLiteral("yyyy-MM-dd hh:mm")) : QString(), e.sub,
            e.channel, e.build, engineLabel(e.engine),
            e.count > 1 ? QStringLiteral("%1 (%2 times)").arg(outcomeLabel(e.outcome)).arg(e.count)
                        : outcomeLabel(e.outcome),
            e.size >= 0 ? formatByteSize(e.size) : QString()},
           i);
  }
  fitColumns();
}

void HistoryPage::fitColumns() {
  // The short columns (when, engine, result, size) keep their whole texts;
  // the subscription, channel and build share the rest of the view's width,
  // each given no more than its texts need, the narrowest needs first. Each
  // keeps at least its header's whole title.
  QHeaderView* header = historyTable->horizontalHeader();
  int rest = historyTable->viewport()->width();
  struct Shared {
    int needed;  // what its texts need
    int least;   // what its title needs
    int column;
  };
  QList<Shared> shared;
  for (int column = 0; column < kColumnCount; ++column) {
    historyTable->resizeColumnToContents(column);
    const int needed = historyTable->columnWidth(column);
    if (column == kSubscription || column == kChannel || column == kBuild) {
      shared.append({needed, std::max(kLeastColumnWidth, header->sectionSizeHint(column)), column});
    } else {
      rest -= needed;
    }
  }
  // When the titles cannot all be whole, the widest ones give up the
  // difference (their titles are then elided) so that no column leaves the
  // view.
  int leastSum = 0;
  for (const Shared& each : shared) leastSum += each.least;
  // Takes one pixel per round from the currently widest title. With 200 pixels for titles of 90,
  // 70 and 60 the shortage is 20, and the first shrinks to 70.
  for (int shortage = leastSum - std::max(rest, 0); shortage > 0; --shortage) {
    Shared* widest =
        &*std::max_element(shared.begin(), shared.end(),
                           [](const Shared& a, const Shared& b) { return a.least < b.least; });
    // Once the widest is at the minimum they all are; what is still short then makes the table
    // wider than the view.
    if (widest->least <= kLeastColumnWidth) break;
    --widest->least;
  }
  std::sort(shared.begin(), shared.end(),
            [](const Shared& a, const Shared& b) { return a.needed < b.needed; });
  for (qsizetype i = 0; i < shared.size(); ++i) {
    // What a narrow column does not use is shared by those after it. With 600 pixels for needs of
    // 100, 150 and 500, the shares are 200, 250 and 350, so the widths become 100, 150 and 350.
    const int fairShare = std::max(shared[i].least, rest / int(shared.size() - i));
    // The last (widest) one also takes what is left over.
    const int width =
        i + 1 == shared.size() ? std::max(fairShare, rest) : std::min(shared[i].needed, fairShare);
    historyTable->setColumnWidth(shared[i].column, width);
    rest -= width;
  }
}

// Only looks on: the resize event still reaches the viewport.
bool HistoryPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == historyTable->viewport() && event->type() == QEvent::Resize) fitColumns();
  return QWidget::eventFilter(watched, event);
}

// Records the end of a sync. It takes the sync off the running list, fills the entry from the
// current config and the install's state file, and queues it; the file is written later by
// writer_.
void HistoryPage::logDownload(const QString& sub, const QString& outcome, const QString& detail,
                              const QString& build, const QString& engine) {
  running_.removeIf([&](const RunningDownload& each) { return each.sub == sub; });
  const bool blocked = outcome == QLatin1String("blocked");
  const quillbeck::Config config = ctx.config->read();
  const quillbeck::Subscription* found = config.findSubscription(sub);
  const quillbeck::Subscription subscription = found ? *found : quillbeck::Subscription();
  const QString dir = subscription.dir;
  DownloadHistoryEntry entry;
  entry.ts = historyTimestamp();
  entry.sub = sub;
  entry.channel = subscription.channel;
  // A blocked sync names the build that waits; the others the build
  // installed when they ended.
  if (blocked && !build.isEmpty()) {
    entry.build = build;
  } else if (!dir.isEmpty()) {
    entry.build = quillbeck::InstallRecord::read(
                      quillbeck::statePath(dir, QLatin1String(quillbeck::kInstalledSuffix)))
                      .build;
  }
  // The engine given by the caller wins over the subscription's, and an empty one in both falls
  // back to the default.
  entry.engine = engine.isEmpty() ? engineOrDefault(subscription.engine) : engine;
  entry.outcome = outcome;
  entry.detail = detail;
  Pending next{entry, {}};
  // Only a finished download with a known folder is measured; with walkDir empty an entry is ready
  // at once.
  if (outcome == QLatin1String("downloaded") && !dir.isEmpty()) next.walkDir = dir;
  pending_.append(next);
  writePending();
  // The new entry may not be in the file yet; written refreshes again once it is.
  refreshHistoryTable();  // its running row ends now
}

// Remembers the latest percent of a running sync. While the page is hidden that is all, which
// avoids reading the history file for each step.
void HistoryPage::onSyncProgress(const QString& sub, int pct, bool pageShown) {
  auto known = std::find_if(running_.begin(), running_.end(),
                            [&](const RunningDownload& each) { return each.sub == sub; });
  if (known != running_.end()) {
    known->percent = pct;
  } else {
    running_.append({sub, pct});
  }
  if (!pageShown) return;
  // Its row shows already: only its result changes.
  for (int row = 0; row < historyTable->rowCount(); ++row) {
    const QTableWidgetItem* first = historyTable->item(row, 0);
    // Running rows are at the top, so the first stored entry ends the search.
    if (!first || first->data(Qt::UserRole).toInt() != kRunningRow) break;
    const QTableWidgetItem* name = historyTable->item(row, kSubscription);
    QTableWidgetItem* result = historyTable->item(row, kResult);
    if (name && result && name->text() == sub) {
      // Changing the one cell keeps the user's selection, which a rebuild would drop. The columns
      // are fitted again because "10%" is wider than "9%".
      result->setText(runningResult(pct));
      fitColumns();
      return;
    }
  }
  // Reached when the sync has no row yet, as on its first progress report.
  refreshHistoryTable();
}

// Drops a running row without recording an entry; a name that is not running changes nothing.
void HistoryPage::clearRunningDownload(const QString& sub, bool pageShown) {
  if (running_.removeIf([&](const RunningDownload& each) { return each.sub == sub; }) == 0) return;
  if (pageShown) refreshHistoryTable();
}

// Turns the selected rows into entries through the index in their first cell. The rows stay until
// the writer reports back and the table is refreshed.
void HistoryPage::removeSelectedHistory() {
  QSet<int> chosen;
  for (const QModelIndex& index : historyTable->selectionModel()->selectedRows()) {
    if (const QTableWidgetItem* item = historyTable->item(index.row(), 0)) {
      chosen.insert(item->data(Qt::UserRole).toInt());
    }
  }
  if (chosen.isEmpty()) return;
  // The entries shown are what goes: the file may have changed since.
  QList<DownloadHistoryEntry> gone;
  for (int i : chosen) {
    // The range check also drops running rows, whose index is -1; a selection of nothing else ends
    // without a write.
    if (i >= 0 && i < shown_.size()) gone.append(shown_.at(i));
  }
  if (gone.isEmpty()) return;
  writer_.remove(gone, QStringLiteral("Remove selected"));
}

// Asks for confirmation only when the file has entries to lose, then leaves the clearing to
// writer_.
void HistoryPage::clearHistory() {
  QString unreadable;
  if (loadHistory(historyFile_, &unreadable).isEmpty()) {
    // Something that is no history holds the file's name: it is not
    // replaced, and the person learns why nothing was cleared.
    if (!unreadable.isEmpty()) {
      QMessageBox::warning(
          window(), QStringLiteral("Clear history"),
          QStringLiteral("The download history was not changed: %1").arg(unreadable));
    }
    return;
  }
  if (!confirmAction(window(), QStringLiteral("Clear history"),
                     QStringLiteral("Remove all download-history entries? This cannot be undone."),
                     QStringLiteral("Clear all"))) {
    return;
  }
  writer_.clear(QStringLiteral("Clear history"));
}
