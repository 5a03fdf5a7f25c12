#include "ui/executable_pickers.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListWidget>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

#include "platform/program_files.h"

namespace {

bool hasWindowsProgramSuffix(const QString& fileName) {
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  return suffix == QLatin1String("exe") || suffix == QLatin1String("com") ||
         suffix == QLatin1String("scr");
}

// Narrows the dialog's files to programs while that filter entry is chosen;
// folders always stay so that the user can walk. A program is known by its
// suffix or its content (an ELF image or a "#!" script), not by an execute
// bit, which the files of a freshly synced build do not carry.
class ProgramsProxy : public QSortFilterProxyModel {
 public:
  explicit ProgramsProxy(QFileDialog* dialog) : QSortFilterProxyModel(dialog), dialog_(dialog) {}

  void filterChanged() { invalidateFilter(); }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    if (dialog_->selectedNameFilter() != programsFilter()) return true;
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (!files) return true;
    const QFileInfo info = files->fileInfo(files->index(row, 0, parent));
    if (info.isDir()) return true;
    return countsAsProgram(
        info.fileName(), platform::isProgramFile(QFile::encodeName(info.filePath()).toStdString()));
  }

 private:
  QFileDialog* dialog_;
};

}  // namespace

bool countsAsProgram(const QString& fileName, bool programByContent) {
  return programByContent || hasWindowsProgramSuffix(fileName);
}

QStringList programsToOffer(const QStringList& files, const QStringList& programsByContent) {
  QStringList offered;
  for (const QString& file : files) {
    if (countsAsProgram(file, programsByContent.contains(file))) offered << file;
  }
  return offered.isEmpty() ? files : offered;
}

QString programsFilter() { return QStringLiteral("Programs (*)"); }

QStringList executableNameFilters() {
  return {QStringLiteral("Executables (*.exe)"), programsFilter(), QStringLiteral("All files (*)")};
}

QString chooseExecutableFile(QWidget* parent, const QString& folder) {
  QFileDialog dialog(parent, QStringLiteral("Choose executable"), folder);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // The programs entry looks into the files, which only the dialog's own
  // file view can do.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  auto* proxy = new ProgramsProxy(&dialog);
  dialog.setProxyModel(proxy);
  dialog.setNameFilters(executableNameFilters());
#ifndef Q_OS_WIN
  // Programs here rarely end in ".exe": the dialog starts on the entry that
  // shows them all.
  dialog.selectNameFilter(programsFilter());
  proxy->filterChanged();
#endif
  QObject::connect(&dialog, &QFileDialog::filterSelected, proxy, &ProgramsProxy::filterChanged);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList files = dialog.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

QString pickExecutableDialog(QWidget* parent, const QStringList& paths,
                             const QString& startFilter) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Pick file"));
  dialog.resize(480, 440);
  auto* layout = new QVBoxLayout(&dialog);
  auto* filter = new QLineEdit(startFilter);
  filter->setPlaceholderText(QStringLiteral("Filter…"));
  layout->addWidget(filter);
  auto* list = new QListWidget;
  list->addItems(paths);
  list->setCurrentRow(0);
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
  buttons->addButton(QStringLiteral("Choose"), QDialogButtonBox::AcceptRole);
  layout->addWidget(buttons);

  // Hides what does not contain the filter; the first visible row becomes
  // current, and with none visible the current row stays as it was.
  const auto applyFilter = [list, filter] {
    const QString text = filter->text();
    QListWidgetItem* first = nullptr;
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      const bool shown = item->text().contains(text, Qt::CaseInsensitive);
      item->setHidden(!shown);
      if (shown && !first) first = item;
    }
    if (first) list->setCurrentItem(first);
  };
  QObject::connect(filter, &QLineEdit::textChanged, &dialog, applyFilter);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  applyFilter();
  filter->selectAll();
  filter->setFocus();
  if (dialog.exec() != QDialog::Accepted) return {};
  const QListWidgetItem* item = list->currentItem();
  if (!item || item->isHidden()) return {};
  return item->text();
}
