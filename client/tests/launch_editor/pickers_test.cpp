// The two ways of choosing a launch target's program: the admin console's
// "Pick file" list of a build's files, and the open-file dialog with its
// entry for Linux programs without a suffix.
#include <QAbstractProxyModel>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "launch_editor_fixture.h"
#include "ui/executable_pickers.h"

namespace launchtest {
namespace {

const QStringList kFiles = {"readme.txt", "bin/GAME.EXE", "bin/tool.exe", "bin/server"};

struct PickerRun {
  QStringList visible;
  QString current;
  QString result;
};

// Opens the picker on kFiles, types the filter (when given), reads what it
// shows and leaves it with act.
PickerRun runPicker(const std::optional<QString>& filter,
                    const std::function<void(QDialog*, QListWidget*)>& act) {
  PickerRun run;
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    auto* list = dialog->findChild<QListWidget*>();
    if (filter) dialog->findChild<QLineEdit*>()->setText(*filter);
    for (int i = 0; i < list->count(); ++i) {
      if (!list->item(i)->isHidden()) run.visible << list->item(i)->text();
    }
    if (list->currentItem()) run.current = list->currentItem()->text();
    act(dialog, list);
  });
  run.result = pickExecutableDialog(nullptr, kFiles);
  return run;
}

void choose(QDialog* dialog, QListWidget*) {
  for (QAbstractButton* b : dialog->findChild<QDialogButtonBox*>()->buttons()) {
    if (b->text() == "Choose") b->click();
  }
}

TEST(PickFile, StartsFilteredOnExeIgnoringCaseAndReturnsTheVisibleCurrentRow) {
  QString title;
  QString filterText;
  QString placeholder;
  const PickerRun first = runPicker(std::nullopt, [&](QDialog* d, QListWidget* l) {
    title = d->windowTitle();
    auto* filter = d->findChild<QLineEdit*>();
    filterText = filter->text();
    placeholder = filter->placeholderText();
    EXPECT_EQ(filter->selectedText(), ".exe");
    choose(d, l);
  });
  EXPECT_EQ(title, "Pick file");
  EXPECT_EQ(filterText, ".exe");
  EXPECT_EQ(placeholder, "Filter\u2026");
  EXPECT_EQ(first.visible, QStringList({"bin/GAME.EXE", "bin/tool.exe"}));
  EXPECT_EQ(first.result, "bin/GAME.EXE");

  struct Case {
    QString filter;
    QStringList visible;
    QString result;
  };
  const std::vector<Case> cases = {
      {"", kFiles, "readme.txt"},
      {"SERVER", {"bin/server"}, "bin/server"},
      {"bin/", {"bin/GAME.EXE", "bin/tool.exe", "bin/server"}, "bin/GAME.EXE"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    const PickerRun run = runPicker(c.filter, choose);
    EXPECT_EQ(run.visible, c.visible) << c.filter.toStdString();
    EXPECT_EQ(run.result, c.result) << c.filter.toStdString();
  }

  // A double click accepts the row; Cancel gives nothing.
  const PickerRun doubled = runPicker(QString("tool"), [](QDialog*, QListWidget* l) {
    emit l->itemDoubleClicked(l->currentItem());
  });
  EXPECT_EQ(doubled.result, "bin/tool.exe");
  const PickerRun cancelled =
      runPicker(std::nullopt, [](QDialog* d, QListWidget*) { d->reject(); });
  EXPECT_EQ(cancelled.result, "");
}

// The names the dialog lists in its folder after the user chose the filter
// entry (none: the entry it starts on, kept in startedOn); the folder is read
// in the background, so this waits until the list is the expected one (or
// gives up after 10 s with what it lists then).
QStringList listedUnder(const QString& folder, const QString& filter, const QStringList& expected,
                        QString* startedOn = nullptr) {
  QStringList names;
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    auto* files = qobject_cast<QFileDialog*>(dialog);
    auto* types = files ? files->findChild<QComboBox*>("fileTypeCombo") : nullptr;
    if (!types) {
      ADD_FAILURE() << "no open-file dialog with a file type list";
      dialog->reject();
      return;
    }
    EXPECT_EQ(files->nameFilters(), executableNameFilters());
    if (startedOn) *startedOn = files->selectedNameFilter();
    if (!filter.isEmpty()) {
      const int index = types->findText(filter);
      types->setCurrentIndex(index);
      emit types->activated(index);
    }
    QAbstractProxyModel* proxy = files->proxyModel();
    const auto* source = qobject_cast<const QFileSystemModel*>(proxy->sourceModel());
    qbdesktop::waitFor(
        [&] {
          names.clear();
          const QModelIndex root = proxy->mapFromSource(source->index(folder));
          for (int i = 0; i < proxy->rowCount(root); ++i) {
            names << proxy->index(i, 0, root).data().toString();
          }
          names.sort();
          return names == expected;
        },
        10000);
    dialog->reject();
  });
  EXPECT_EQ(chooseExecutableFile(nullptr, folder), "");
  return names;
}

// "Pick file" offers every file of a build that is a program: a Windows
// program by its suffix, and every file whose content begins as a program
// whatever its suffix, also beside an ".exe"; a build without any offers
// all its files.
TEST(PickFile, OffersEveryProgramOfTheBuild) {
  const QStringList files = {"readme.txt", "Game.exe",        "run.sh", "Game.x86_64",
                             "bin/server", "tools/setup.COM", "notes"};
  struct Case {
    const char* what;
    QStringList programsByContent;
    QStringList offered;
  };
  const std::vector<Case> cases = {
      {"beside an .exe",
       {"run.sh", "Game.x86_64", "bin/server"},
       {"Game.exe", "run.sh", "Game.x86_64", "bin/server", "tools/setup.COM"}},
      {"only by suffix", {}, {"Game.exe", "tools/setup.COM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(programsToOffer(files, c.programsByContent), c.offered);
  }
  EXPECT_EQ(programsToOffer({"a.txt", "b"}, {}), QStringList({"a.txt", "b"}));
  EXPECT_EQ(programsToOffer({"a.txt", "b"}, {"b"}), QStringList({"b"}));

  // The list shows all of them: no filter hides a program without ".exe".
  const QStringList offered = programsToOffer(files, cases[0].programsByContent);
  QStringList visible;
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    auto* list = dialog->findChild<QListWidget*>();
    for (int i = 0; i < list->count(); ++i) {
      if (!list->item(i)->isHidden()) visible << list->item(i)->text();
    }
    choose(dialog, list);
  });
  EXPECT_EQ(pickExecutableDialog(nullptr, offered, QString()), "Game.exe");
  EXPECT_EQ(visible, offered);
}

// The files as a sync leaves them: no execute bit on any of them. A program
// is told by its suffix (".exe") or its content (an ELF image or a "#!"
// script, whatever its suffix); an execute bit on a text does not make it
// one.
TEST(ChooseExecutable, OnLinuxOneEntryShowsEveryProgram) {
  qbtest::TempDir dir{"qbpick"};
  const QString folder = QString::fromStdString(dir.str());
  const QByteArray elf = qbdesktop::fileBytes("/proc/self/exe").left(4096);
  ASSERT_TRUE(
      elf.startsWith("\x7f"
                     "ELF"));
  qbclient::writeTree(dir.path(), {{"game", "#!/bin/sh\n"},
                                   {"server", elf.toStdString()},
                                   {"notes", "plain"},
                                   {"marked", "plain text\n"},
                                   {"Game.exe", "MZ"},
                                   {"run.sh", "#!/bin/sh\n"},
                                   {"Game.x86_64", elf.toStdString()},
                                   {"readme.txt", "text"},
                                   {"lib/x", "x"}});
  QFile::setPermissions(folder + "/marked", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QStringList filters = executableNameFilters();
  ASSERT_EQ(filters.size(), 3);
  EXPECT_EQ(filters.at(0), "Executables (*.exe)");
  EXPECT_EQ(filters.at(2), "All files (*)");
  struct Case {
    QString filter;
    QStringList names;
  };
  const std::vector<Case> cases = {
      {filters.at(1), {"Game.exe", "Game.x86_64", "game", "lib", "run.sh", "server"}},
      {filters.at(0), {"Game.exe", "lib"}},
      {filters.at(2),
       {"Game.exe", "Game.x86_64", "game", "lib", "marked", "notes", "readme.txt", "run.sh",
        "server"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listedUnder(folder, c.filter, c.names), c.names) << c.filter.toStdString();
  }
}

TEST(ChooseExecutable, OnLinuxItStartsOnTheEntryThatShowsEveryProgram) {
  qbtest::TempDir dir{"qbpick"};
  const QString folder = QString::fromStdString(dir.str());
  qbclient::writeTree(dir.path(), {{"game", "#!/bin/sh\n"}, {"Game.exe", "MZ"}, {"notes", "x"}});
  QString startedOn;
  EXPECT_EQ(listedUnder(folder, QString(), {"Game.exe", "game"}, &startedOn),
            QStringList({"Game.exe", "game"}));
  EXPECT_EQ(startedOn, programsFilter());
}

}  // namespace
}  // namespace launchtest
