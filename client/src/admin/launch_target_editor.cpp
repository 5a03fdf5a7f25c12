/*
 * Lets an admin edit a channel's launch targets in a modal dialog and saves them against the
 * version that was read. The channel record is fetched first, then its targets fill a table whose
 * buttons work on one shared LaunchTargetEditor. A save turns the rows into JSON; when the server
 * reports a stale version, the record is fetched again and merged into the table by label, so the
 * save can be repeated. The editor and the dialog live on the stack of runLaunchTargetEditor, so
 * callbacks that hold a reference to the editor may use it only while exec() runs.
 */
#include "admin/launch_target_editor.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "admin/builds_tab.h"
#include "admin/changed_meanwhile.h"
#include "quillbeck/api_client.h"
#include "ui/executable_pickers.h"
#include "ui/theme.h"

namespace {

// The radio sits inside a container widget, so it is searched for among the cell widget's
// children. Null when the row has no cell widget, which is why callers test the result.
QRadioButton* rowRadio(const QTableWidget* table, int row) {
  QWidget* cell = table->cellWidget(row, 0);
  return cell ? cell->findChild<QRadioButton*>() : nullptr;
}

// A cell without an item reads as empty text, so callers need no null check of their own.
QString cellText(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item ? item->text() : QString();
}

// The label a picked file gives a row without one: bin/game.exe gives game.
QString labelFromPath(const QString& path) {
  const QString name = path.section(QLatin1Char('/'), -1);
  // The stem ends at the first dot, not the last: tools/run.v2.sh gives "run". A name that starts
  // with a dot, such as .start, has an empty stem and falls back to "Play".
  const QString stem = name.section(QLatin1Char('.'), 0, 0);
  return stem.isEmpty() ? QStringLiteral("Play") : stem;
}

// Declared ahead because editChannelLaunchTargets calls it before its definition at the end.
bool runLaunchTargetEditor(AdminPage& page, QWidget* parent, const QString& channel,
                           const QString& listedEngine, const quillbeck::ChannelRecord& pointer);

}  // namespace

// Appends a row at the end. The editor's table, primaries and radioStyle must be set before the
// first call. A row added as primary takes the mark from the row that had it, through the
// exclusive button group.
void addLaunchTargetRow(LaunchTargetEditor& editor, const QString& label, const QString& exe,
                        const QString& args, bool primary) {
  QTableWidget* table = editor.table;
  const int row = table->rowCount();
  table->insertRow(row);
  // A bare radio as the cell widget would sit at the cell's edge; the wrapper's layout centres it.
  auto* cell = new QWidget;
  cell->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* cellLayout = new QHBoxLayout(cell);
  cellLayout->setContentsMargins(0, 0, 0, 0);
  cellLayout->setAlignment(Qt::AlignCenter);
  auto* radio = new QRadioButton;
  radio->setStyleSheet(editor.radioStyle);
  cellLayout->addWidget(radio);
  // Each radio has its own parent widget, so Qt's automatic exclusivity among siblings can't reach
  // across rows. The shared group provides it instead.
  editor.primaries->addButton(radio);
  radio->setChecked(primary);
  table->setCellWidget(row, 0, cell);
  table->setItem(row, 1, new QTableWidgetItem(label));
  table->setItem(row, 2, new QTableWidgetItem(exe));
  table->setItem(row, 3, new QTableWidgetItem(args));
}

// Swaps the current row with the one `step` away, in practice -1 for up and +1 for down. Row 0
// moved up gives target -1 and nothing happens. With no current row, row is -1 and a step of +1
// would give the valid target 0, so row is tested as well.
void moveLaunchTargetRow(LaunchTargetEditor& editor, int step) {
  QTableWidget* table = editor.table;
  const int row = table->currentRow();
  const int target = row + step;
  if (row < 0 || target < 0 || target >= table->rowCount()) return;
  // Column 0 is left out because it holds a cell widget, not an item; its radio's state is
  // exchanged below instead. Both items are taken out before either is set, since setItem deletes
  // an item it replaces.
  for (int column = 1; column < table->columnCount(); ++column) {
    QTableWidgetItem* a = table->takeItem(row, column);
    QTableWidgetItem* b = table->takeItem(target, column);
    table->setItem(row, column, b);
    table->setItem(target, column, a);
  }
  QRadioButton* a = rowRadio(table, row);
  QRadioButton* b = rowRadio(table, target);
  if (a && b) {
    const bool aChecked = a->isChecked();
    const bool bChecked = b->isChecked();
    // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while the
    // two states are written one by one.
    editor.primaries->setExclusive(false);
    a->setChecked(bChecked);
    b->setChecked(aChecked);
    editor.primaries->setExclusive(true);
  }
  // The selection follows the moved target, so pressing the button again moves the same one
  // further.
  table->setCurrentCell(target, 1);
}

// Runs in up to three passes: the first asks for the build's files, the second for the programs
// among them, and the last shows the picker. Each answer stores its list and calls this function
// again; later picks find both lists loaded and go straight to the picker.
void pickLaunchTargetFile(LaunchTargetEditor& editor) {
  BuildsTab* builds = editor.window->tab<BuildsTab>();
  // What the build holds is read once per dialog; the pick goes on once it
  // is in (while the dialog is open).
  if (!editor.filesLoaded) {
    builds->adminBuildFilePaths(editor.build, editor.dialog, [&editor](const QStringList& files) {
      editor.files = files;
      // A flag of its own, because an empty list is a valid answer: testing the list instead would
      // ask again without end for a build with no files.
      editor.filesLoaded = true;
      pickLaunchTargetFile(editor);
    });
    return;
  }
  if (editor.files.isEmpty()) {
    QMessageBox::information(editor.dialog, QStringLiteral("Pick file"),
                             QStringLiteral("The current build has no files."));
    return;
  }
  // Every file the client counts as a program is offered: a Windows program
  // by its suffix, any other by its content (an ELF image or a script that
  // names its interpreter; the files carry no modes), so a build that holds
  // one ".exe" still offers its scripts and Linux programs.
  if (!editor.programsLoaded) {
    builds->adminBuildPrograms(editor.build, editor.files, editor.dialog,
                               [&editor](const QStringList& programs) {
                                 editor.programs = programs;
                                 editor.programsLoaded = true;
                                 pickLaunchTargetFile(editor);
                               });
    return;
  }
  const QString path = pickExecutableDialog(
      editor.dialog, programsToOffer(editor.files, editor.programs), QString());
  if (path.isEmpty()) return;
  QTableWidget* table = editor.table;
  int row = table->currentRow();
  // Without a current row the pick goes to the first row, which is created when the table is
  // empty. That new row already has the label "Play", so the label step below leaves it alone.
  if (row < 0) {
    if (table->rowCount() == 0)
      addLaunchTargetRow(editor, QStringLiteral("Play"), QString(), QString(), false);
    row = 0;
    table->setCurrentCell(0, 2);
  }
  QTableWidgetItem* file = table->item(row, 2);
  if (!file) {
    file = new QTableWidgetItem;
    table->setItem(row, 2, file);
  }
  file->setText(path);
  // Only a blank label is filled in; one the admin typed stays when another file is picked.
  if (cellText(table, row, 1).trimmed().isEmpty()) {
    QTableWidgetItem* label = table->item(row, 1);
    if (!label) {
      label = new QTableWidgetItem;
      table->setItem(row, 1, label);
    }
    label->setText(labelFromPath(path));
  }
}

// Checks and collects every row before anything is sent, so one incomplete row stops the whole
// save.
void saveChannelLaunchTargets(LaunchTargetEditor& editor) {
  QTableWidget* table = editor.table;
  QJsonArray targets;
  for (int row = 0; row < table->rowCount(); ++row) {
    const QString label = cellText(table, row, 1).trimmed();
    const QString exe = cellText(table, row, 2).trimmed();
    const QString args = cellText(table, row, 3);
    // Wholly blank rows are dropped without a word, even when marked primary. They still count in
    // the row number of the warning: with a blank row 2 and a missing label in the next row, the
    // message names row 3.
    if (label.isEmpty() && exe.isEmpty() && args.trimmed().isEmpty()) continue;
    if (label.isEmpty() || exe.isEmpty()) {
      QMessageBox::warning(
          editor.dialog, QStringLiteral("Launch targets"),
          QStringLiteral("Every target needs a label and an executable path (row %1).")
              .arg(row + 1));
      return;
    }
    const QRadioButton* radio = rowRadio(table, row);
    QJsonObject target;
    target.insert(QStringLiteral("label"), label);
    target.insert(QStringLiteral("exe"), exe);
    // Label and path are sent trimmed, but the arguments go as typed, since spaces can matter
    // there.
    target.insert(QStringLiteral("args"), args);
    target.insert(QStringLiteral("primary"), radio && radio->isChecked());
    targets.append(target);
  }
  QJsonObject body;
  body.insert(QStringLiteral("launch_targets"), targets);
  // The dialog stays open until the server took the list.
  QDialog* dialog = editor.dialog;
  AdminPage* page = editor.window;
  const QString words = QStringLiteral("Save launch targets");
  quillbeck::ApiRequest route = quillbeck::api::setChannelLaunch(editor.channel, body);
  // Makes the save conditional on the version this dialog last read, so it can't silently
  // overwrite a newer list.
  route.ifMatch = editor.version;
  page->adminCall(
      route, dialog, [&editor, page, dialog, words](const AdminPage::AdminAnswer& answer) {
        // The console may have moved to another server while the call was under way; such an
        // answer neither closes the dialog nor shows an error.
        if (!page->shows(answer.server)) return;
        if (answer.ok) {
          // Ends exec() with Accepted, which makes runLaunchTargetEditor return true and leads to
          // the saved callback.
          dialog->accept();
          return;
        }
        // Other failures leave the dialog and its table as they are, so the admin can try again.
        if (answer.status != kStaleVersionStatus) {
          page->adminError(words, answer.json, answer.status);
          return;
        }
        // Another console saved the targets since this dialog read them: nothing
        // was written. The person learns what changed, and the table takes it in
        // without losing their own edits.
        const QString refusal = answer.json.value(QStringLiteral("error")).toString();
        page->adminFetch<quillbeck::ChannelRecord>(
            words, quillbeck::api::channel(editor.channel), dialog,
            [&editor, refusal, words](const quillbeck::ChannelRecord& now) {
              // Must come before the merge: the list of changes compares editor.read with the new
              // targets, and the merge replaces editor.read with them.
              showChangedMeanwhile(editor.dialog, words, refusal,
                                   launchTargetChangesMeanwhile(editor.read, now.launchTargets),
                                   QStringLiteral("Their changes are taken into the table and your "
                                                  "own edits are kept: check it and save again."));
              mergeLaunchTargetsChangedMeanwhile(editor, now.launchTargets);
              editor.build = now.build;
              // The next save is checked against the version just merged; with the old one it
              // would be refused as stale again.
              editor.version = now.etag;
            });
      });
}

namespace {

// The primary mark counts as content, so a row where only the mark was moved is treated as edited.
bool sameTarget(const quillbeck::LaunchTargetRecord& a, const quillbeck::LaunchTargetRecord& b) {
  return a.label == b.label && a.exe == b.exe && a.args == b.args && a.primary == b.primary;
}

// The table's row of that label (trimmed as a save reads it); -1 without one.
int rowOfLabel(const QTableWidget* table, const QString& label) {
  // The comparison is case-sensitive, and with duplicate labels the first row wins.
  for (int row = 0; row < table->rowCount(); ++row)
    if (cellText(table, row, 1).trimmed() == label) return row;
  return -1;
}

// Trims the same fields as a save does, so stray spaces around a label or path don't make a row
// look edited.
quillbeck::LaunchTargetRecord rowTarget(const QTableWidget* table, int row) {
  quillbeck::LaunchTargetRecord target;
  target.label = cellText(table, row, 1).trimmed();
  target.exe = cellText(table, row, 2).trimmed();
  target.args = cellText(table, row, 3);
  const QRadioButton* radio = rowRadio(table, row);
  target.primary = radio && radio->isChecked();
  return target;
}

// The pointer leads into the given list and holds only while that list is unchanged; null when no
// target has the label.
const quillbeck::LaunchTargetRecord* targetOfLabel(
    const QList<quillbeck::LaunchTargetRecord>& targets, const QString& label) {
  for (const quillbeck::LaunchTargetRecord& target : targets)
    if (target.label == label) return &target;
  return nullptr;
}

}  // namespace

// A three-way merge keyed by label: editor.read is the common base, `now` is the server's list and
// the table holds the admin's edits. A renamed target therefore counts as one removed and one
// added. If Play was read with no arguments and now has "-w", an untouched row takes "-w", while a
// row the admin changed to "-f" keeps "-f". Row order stays the table's own.
void mergeLaunchTargetsChangedMeanwhile(LaunchTargetEditor& editor,
                                        const QList<quillbeck::LaunchTargetRecord>& now) {
  QTableWidget* table = editor.table;
  for (const quillbeck::LaunchTargetRecord& was : editor.read) {
    if (targetOfLabel(now, was.label)) continue;
    const int row = rowOfLabel(table, was.label);
    // A target gone from the server leaves the table only if its row still equals what was read.
    // Rows are looked up anew for each target, so removals don't upset later indexes.
    if (row >= 0 && sameTarget(rowTarget(table, row), was)) table->removeRow(row);
  }
  for (const quillbeck::LaunchTargetRecord& target : now) {
    const quillbeck::LaunchTargetRecord* was = targetOfLabel(editor.read, target.label);
    const int row = rowOfLabel(table, target.label);
    // New on the server since the last read: appended, unless the admin already has a row with
    // that label, which then stays as it is.
    if (!was) {
      if (row < 0)
        addLaunchTargetRow(editor, target.label, target.exe, target.args, target.primary);
      continue;
    }
    // Skips what the server didn't change, what the admin removed or renamed, and what the admin
    // edited.
    if (sameTarget(*was, target) || row < 0 || !sameTarget(rowTarget(table, row), *was)) continue;
    table->setItem(row, 2, new QTableWidgetItem(target.exe));
    table->setItem(row, 3, new QTableWidgetItem(target.args));
    if (QRadioButton* radio = rowRadio(table, row)) {
      // A new primary takes the mark from the row that had it.
      if (!target.primary) editor.primaries->setExclusive(false);
      // Clearing a mark works only with exclusivity off; setting one needs it on, so that the
      // group unchecks the previous primary.
      radio->setChecked(target.primary);
      editor.primaries->setExclusive(true);
    }
  }
  // Becomes the base for the next merge, should the following save be refused too. It is replaced
  // only here, because `was` points into the old list.
  editor.read = now;
}

// Reads the record afresh rather than relying on the caller's list, then opens the dialog. `saved`
// runs only after a successful save; the page must outlive the fetch, as it is captured by
// reference.
void editChannelLaunchTargets(AdminPage& page, QWidget* parent, const QString& channel,
                              const QString& listedEngine, const std::function<void()>& saved) {
  page.adminFetch<quillbeck::ChannelRecord>(
      QStringLiteral("Launch targets"), quillbeck::api::channel(channel), parent,
      [&page, parent, channel, listedEngine, saved](const quillbeck::ChannelRecord& pointer) {
        // Remembered before the dialog opens, because its event loop lets the console switch
        // servers meanwhile; `saved` is then skipped.
        const QString server = page.server();
        if (runLaunchTargetEditor(page, parent, channel, listedEngine, pointer) &&
            page.shows(server))
          saved();
      });
}

namespace {

// Builds the dialog and blocks until it closes. True means the server accepted the list; a cancel
// gives false.
bool runLaunchTargetEditor(AdminPage& page, QWidget* parent, const QString& channel,
                           const QString& listedEngine, const quillbeck::ChannelRecord& pointer) {
  // The engine: from the channel record, else from the channel's list row.
  QString engine = pointer.engine;
  if (engine.isEmpty()) engine = listedEngine;

  QDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Launch targets — %1").arg(channel));
  dialog.resize(600, 380);
  auto* layout = new QVBoxLayout(&dialog);
  auto* intro = new QLabel(QStringLiteral(
      "These launch targets ship to <b>everyone</b> who follows this channel. Subscribers can run "
      "them and add their own, but can't edit or remove yours. The path is relative to the "
      "install directory and can point at anything runnable — an .exe, a .bat, a script (for "
      "example <code>bin/game.exe</code>). Tick <b>Primary</b> to make one target the single "
      "prominent Run button."));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* table = new QTableWidget(0, 4);
  table->setHorizontalHeaderLabels({QStringLiteral("Primary"), QStringLiteral("Label"),
                                    QStringLiteral("File to run (relative)"),
                                    QStringLiteral("Arguments")});
  QHeaderView* header = table->horizontalHeader();
  header->setStretchLastSection(false);
  // The radio column is as wide as its header needs to read in full.
  header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(1, QHeaderView::Interactive);
  header->setSectionResizeMode(2, QHeaderView::Interactive);
  table->setColumnWidth(1, 130);
  table->setColumnWidth(2, 240);
  header->setSectionResizeMode(3, QHeaderView::Stretch);
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(38);
  table->verticalHeader()->setMinimumSectionSize(38);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setStyleSheet(QStringLiteral(
      "QTableWidget::item{padding:2px 8px;}QTableWidget QLineEdit{padding:2px 6px;margin:0;"
      "min-height:0;}"));
  layout->addWidget(table, 1);

  // The button handlers below capture this object by reference, so they all see the same table,
  // version and loaded lists.
  LaunchTargetEditor editor;
  editor.window = &page;
  editor.dialog = &dialog;
  editor.table = table;
  editor.primaries = new QButtonGroup(&dialog);
  editor.primaries->setExclusive(true);
  // The border colour depends on the theme at opening time. The finished style is kept in the
  // editor so that rows added later look the same.
  editor.radioStyle =
      QStringLiteral(
          "QRadioButton::indicator{width:12px;height:12px;border-radius:6px;border:1px solid "
          "%1;background:#ffffff;}QRadioButton::indicator:checked{border:1px solid "
          "#35b6d4;background:qradialgradient(cx:0.5,cy:0.5,fx:0.5,fy:0.5,radius:0.5,stop:0 "
          "#1F4E5F,stop:0.46 #1F4E5F,stop:0.5 #ffffff,stop:1 #ffffff);}")
          .arg(currentTheme(page.configStore()) == QLatin1String("light")
                   ? QStringLiteral("rgba(31,78,95,0.45)")
                   : QStringLiteral("rgba(159,216,232,0.5)"));
  editor.channel = channel;
  editor.build = pointer.build;
  // The targets and the version come from the same record and must stay a pair: the merge relies
  // on the one, the conditional save on the other.
  editor.read = pointer.launchTargets;
  editor.version = pointer.etag;
  for (const quillbeck::LaunchTargetRecord& target : pointer.launchTargets)
    addLaunchTargetRow(editor, target.label, target.exe, target.args, target.primary);

  auto* buttons = new QHBoxLayout;
  auto* up = new QPushButton(QStringLiteral("↑"));
  auto* down = new QPushButton(QStringLiteral("↓"));
  for (QPushButton* move : {up, down}) {
    move->setFixedWidth(34);
    move->setToolTip(QStringLiteral("Move the selected target"));
    buttons->addWidget(move);
  }
  auto* add = new QPushButton(QStringLiteral("+ Add"));
  auto* remove = new QPushButton(QStringLiteral("− Remove"));
  auto* pick = new QPushButton(QStringLiteral("Pick file…"));
  // The three buttons share the width of the widest: hints of 70, 95 and 88 make each 95 wide.
  const int width =
      std::max({add->sizeHint().width(), remove->sizeHint().width(), pick->sizeHint().width()});
  for (QPushButton* button : {add, remove, pick}) {
    button->setFixedWidth(width);
    buttons->addWidget(button);
  }
  if (engine == QLatin1String("varn")) {
    // The server keeps no Varn builds, so there is no file list to pick from.
    pick->setEnabled(false);
    pick->setToolTip(
        QStringLiteral("Varn builds are not stored on the server, so there is no "
                       "file list to pick from - type the path."));
  } else if (editor.build.isEmpty()) {
    pick->setEnabled(false);
    pick->setToolTip(
        QStringLiteral("Promote a build to this channel first, then you can pick from its files."));
  }
  auto* clearPrimary = new QPushButton(QStringLiteral("Clear primary"));
  buttons->addWidget(clearPrimary);
  buttons->addStretch();
  auto* box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  buttons->addWidget(box);
  layout->addLayout(buttons);

  QObject::connect(up, &QPushButton::clicked, &dialog,
                   [&editor] { moveLaunchTargetRow(editor, -1); });
  QObject::connect(down, &QPushButton::clicked, &dialog,
                   [&editor] { moveLaunchTargetRow(editor, +1); });
  QObject::connect(add, &QPushButton::clicked, &dialog, [&editor] {
    addLaunchTargetRow(editor, QStringLiteral("Play"), QString(), QString(), false);
    const int row = editor.table->rowCount() - 1;
    editor.table->setCurrentCell(row, 1);
    // Opens the label for typing at once, as "Play" is only a suggestion.
    editor.table->editItem(editor.table->item(row, 1));
  });
  QObject::connect(remove, &QPushButton::clicked, &dialog, [&editor] {
    const int row = editor.table->currentRow();
    // Removing the primary row leaves no primary; the mark doesn't pass to another row.
    if (row >= 0) editor.table->removeRow(row);
  });
  QObject::connect(pick, &QPushButton::clicked, &dialog,
                   [&editor] { pickLaunchTargetFile(editor); });
  // A click can't uncheck a radio in an exclusive group, so going back to no primary at all needs
  // this button.
  QObject::connect(clearPrimary, &QPushButton::clicked, &dialog, [&editor] {
    QAbstractButton* checked = editor.primaries->checkedButton();
    if (!checked) return;
    editor.primaries->setExclusive(false);
    checked->setChecked(false);
    editor.primaries->setExclusive(true);
  });
  QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // Save is not tied to QDialog::accept, because the rows may be incomplete or the server may
  // refuse them.
  QObject::connect(box, &QDialogButtonBox::accepted, &dialog,
                   [&editor] { saveChannelLaunchTargets(editor); });

  return dialog.exec() == QDialog::Accepted;
}

}  // namespace
