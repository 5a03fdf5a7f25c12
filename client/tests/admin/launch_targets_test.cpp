// The channel launch-target editor against the real server: the table read
// from the channel, validation, the saved body, primary radios, moves, the
// file picker and the refusals.
#include <QAction>
#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableWidget>
#include <map>

#include "admin/admin_page.h"
#include "admin_fixture.h"
#include "ui/theme.h"

namespace qbadmin {
namespace {

class LaunchTargets : public AdminTest {
 protected:
  QJsonArray targets(const std::string& channel) {
    return QJsonDocument::fromJson(
               QByteArray::fromStdString(team_.call("GET", "/api/channels/" + channel).body))
        .object()
        .value("launch_targets")
        .toArray();
  }
  void setTargets(const std::string& channel, const std::string& json) {
    const auto r = team_.call("POST", "/api/channels/" + channel + "/launch",
                              "{\"launch_targets\":" + json + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Opens the editor for the channel and runs fn with its dialog.
  void edit(MainWindow& window, const QString& channel,
            const std::function<void(QDialog*, QTableWidget*)>& fn) {
    bool opened = false;
    onModal([&](QWidget* modal) {
      opened = true;
      auto* dialog = qobject_cast<QDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      fn(dialog, dialog->findChild<QTableWidget*>());
      if (dialog->isVisible()) dialog->reject();
    });
    followLink<ChannelsTab>(window, channel, "launch");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(opened);
  }
};

QRadioButton* radio(QTableWidget* table, int row) {
  return table->cellWidget(row, 0)->findChild<QRadioButton*>();
}

void setCell(QTableWidget* table, int row, int column, const QString& text) {
  if (!table->item(row, column)) table->setItem(row, column, new QTableWidgetItem);
  table->item(row, column)->setText(text);
}

QStringList column(QTableWidget* table, int c) {
  QStringList texts;
  for (int r = 0; r < table->rowCount(); ++r)
    texts << (table->item(r, c) ? table->item(r, c)->text() : QString());
  return texts;
}

std::vector<bool> primaries(QTableWidget* table) {
  std::vector<bool> checked;
  for (int r = 0; r < table->rowCount(); ++r) checked.push_back(radio(table, r)->isChecked());
  return checked;
}

QPushButton* button(QDialog* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// "+ Add": a row labelled "Play" whose label cell opens for editing; the
// editor is then closed so that the test can fill the cells itself.
void addRow(QDialog* dialog, QTableWidget* table) {
  button(dialog, "+ Add")->click();
  const int row = table->rowCount() - 1;
  EXPECT_EQ(table->currentRow(), row);
  EXPECT_EQ(table->currentColumn(), 1);
  EXPECT_EQ(table->item(row, 1)->text(), "Play");
  EXPECT_EQ(table->item(row, 2)->text(), "");
  EXPECT_FALSE(radio(table, row)->isChecked());
  table->setCurrentCell(-1, -1);
}

// Runs the next message box's check and closes it with OK.
void expectBox(QDialog* over, const QString& title, const QString& text, bool* seen) {
  onModal(
      [=](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), title);
        EXPECT_EQ(box->text(), text);
        *seen = true;
        box->button(QMessageBox::Ok)->click();
      },
      over);
}

TEST_F(LaunchTargets, TableFromTheChannelAndSavingItBack) {
  // The theme's header font and padding: the header must read in full in them.
  ThemeImages images;
  applyTheme(QStringLiteral("dark"), images);
  team_.publish("qa", "b-1", {{"bin/game.exe", "g"}});
  setTargets("qa", R"([{"label":"Game","exe":"bin/game.exe","args":"-w","primary":true},)"
                   R"({"label":"Editor","exe":"bin/edit.exe","args":"","primary":false}])");
  auto window = adminWindow();
  edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
    EXPECT_EQ(dialog->windowTitle(), "Launch targets — qa");
    EXPECT_EQ(table->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < 4; ++c) headers << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, QStringList({"Primary", "Label", "File to run (relative)", "Arguments"}));
    // The Primary header reads in full: its column is as wide as it needs.
    const QHeaderView* header = table->horizontalHeader();
    EXPECT_GE(header->sectionSize(0), header->sectionSizeHint(0));
    EXPECT_EQ(column(table, 1), QStringList({"Game", "Editor"}));
    EXPECT_EQ(column(table, 2), QStringList({"bin/game.exe", "bin/edit.exe"}));
    EXPECT_EQ(column(table, 3), QStringList({"-w", ""}));
    EXPECT_EQ(primaries(table), std::vector<bool>({true, false}));
    EXPECT_TRUE(button(dialog, "Pick file…")->isEnabled());

    // Ticking the second row's radio unticks the first; moving a row carries
    // its primary state; the first row cannot move up, the last not down.
    radio(table, 1)->click();
    EXPECT_EQ(primaries(table), std::vector<bool>({false, true}));
    table->setCurrentCell(1, 1);
    button(dialog, "↑")->click();
    EXPECT_EQ(column(table, 1), QStringList({"Editor", "Game"}));
    EXPECT_EQ(primaries(table), std::vector<bool>({true, false}));
    EXPECT_EQ(table->currentRow(), 0);
    button(dialog, "↑")->click();
    EXPECT_EQ(column(table, 1), QStringList({"Editor", "Game"}));
    table->setCurrentCell(1, 1);
    button(dialog, "↓")->click();
    EXPECT_EQ(column(table, 1), QStringList({"Editor", "Game"}));
    button(dialog, "Clear primary")->click();
    EXPECT_EQ(primaries(table), std::vector<bool>({false, false}));
    radio(table, 1)->click();

    // Arguments are sent as typed, label and file trimmed; a blank row
    // between two targets is left out.
    setCell(table, 0, 1, "  Editor  ");
    setCell(table, 0, 3, "  --safe ");
    addRow(dialog, table);
    setCell(table, 2, 1, " ");
    setCell(table, 2, 3, "   ");
    addRow(dialog, table);
    setCell(table, 3, 1, "Tool");
    setCell(table, 3, 2, " tools/t.sh ");
    clickButton(dialog, "Save");
    // The dialog closes once the server took the list.
    EXPECT_TRUE(qbdesktop::waitFor([&] { return !dialog->isVisible(); }, 60000));
  });
  const QJsonArray saved = targets("qa");
  const QJsonArray expected = QJsonDocument::fromJson(R"([
      {"label":"Editor","exe":"bin/edit.exe","args":"  --safe ","primary":false},
      {"label":"Game","exe":"bin/game.exe","args":"-w","primary":true},
      {"label":"Tool","exe":"tools/t.sh","args":"","primary":false}])")
                                  .array();
  EXPECT_EQ(saved, expected);
  // The channels list was reloaded: its page shows the saved targets.
  bool shown = false;
  for (const QString& text : labelTexts(recordPage<ChannelsTab>(*window)))
    shown |= text.startsWith("<b>Launch targets</b>") && text.contains("tools/t.sh");
  EXPECT_TRUE(shown);

  // An empty table clears the channel's targets.
  edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
    while (table->rowCount() > 0) {
      table->setCurrentCell(0, 1);
      button(dialog, "− Remove")->click();
    }
    clickButton(dialog, "Save");
    EXPECT_TRUE(qbdesktop::waitFor([&] { return !dialog->isVisible(); }, 60000));
  });
  EXPECT_TRUE(targets("qa").isEmpty());
}

TEST_F(LaunchTargets, ASaveOverAnotherConsolesTargetsIsRefusedAndTakesThemIn) {
  team_.call("POST", "/api/channels/qa");
  setTargets("qa", R"([{"label":"Game","exe":"bin/game.exe","args":"","primary":true},)"
                   R"({"label":"Editor","exe":"bin/edit.exe","args":"","primary":false},)"
                   R"({"label":"Old","exe":"bin/old.exe","args":"","primary":false}])");
  auto window = adminWindow();
  edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
    // Another admin, meanwhile: Game gets an argument, Old goes, Tools comes.
    setTargets("qa", R"([{"label":"Game","exe":"bin/game.exe","args":"-fast","primary":true},)"
                     R"({"label":"Editor","exe":"bin/edit.exe","args":"","primary":false},)"
                     R"({"label":"Tools","exe":"bin/tools.exe","args":"","primary":false}])");
    // This console removes Editor and adds Docs.
    table->setCurrentCell(1, 1);
    button(dialog, "− Remove")->click();
    addRow(dialog, table);
    setCell(table, 2, 1, "Docs");
    setCell(table, 2, 2, "docs/read.sh");
    bool seen = false;
    expectBox(dialog, "Save launch targets",
              "channel 'qa' changed since it was read - reload it and try again\n\n"
              "Meanwhile another admin:\n"
              "• changed 'Game' (bin/game.exe, primary) to 'Game' (bin/game.exe -fast, primary)\n"
              "• added 'Tools' (bin/tools.exe)\n"
              "• removed 'Old' (bin/old.exe)\n\n"
              "Their changes are taken into the table and your own edits are kept: check it "
              "and save again.",
              &seen);
    clickButton(dialog, "Save");
    ASSERT_TRUE(qbdesktop::waitFor([&] { return seen; }, 60000));
    // Nothing was written; the dialog stays with both consoles' changes.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(targets("qa").at(2).toObject().value("label").toString(), "Tools");
    EXPECT_EQ(column(table, 1), QStringList({"Game", "Docs", "Tools"}));
    EXPECT_EQ(column(table, 3), QStringList({"-fast", "", ""}));
    EXPECT_EQ(primaries(table), std::vector<bool>({true, false, false}));
    clickButton(dialog, "Save");
    EXPECT_TRUE(qbdesktop::waitFor([&] { return !dialog->isVisible(); }, 60000));
  });
  const QJsonArray expected = QJsonDocument::fromJson(R"([
      {"label":"Game","exe":"bin/game.exe","args":"-fast","primary":true},
      {"label":"Docs","exe":"docs/read.sh","args":"","primary":false},
      {"label":"Tools","exe":"bin/tools.exe","args":"","primary":false}])")
                                  .array();
  EXPECT_EQ(targets("qa"), expected);
}

TEST_F(LaunchTargets, ValidationStopsTheSaveAndKeepsTheDialogOpen) {
  team_.call("POST", "/api/channels/qa");
  setTargets("qa", R"([{"label":"Keep","exe":"keep.exe","args":"","primary":false}])");
  auto window = adminWindow();
  struct Case {
    std::vector<std::array<QString, 3>> rows;
    int warnedRow;
  };
  const std::vector<Case> cases = {
      {{{"Play", "", ""}}, 1},                                  // "+ Add" then Save
      {{{"A", "a.exe", ""}, {"", "", " "}, {"C", "", ""}}, 3},  // the blank row still counts
      {{{"", "x.exe", ""}}, 1},
      {{{"A", "a.exe", ""}, {"", "", "-x"}}, 2},  // arguments alone are not blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnedRow);
    edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
      while (table->rowCount() > 0) table->removeRow(0);
      for (const auto& row : c.rows) {
        addRow(dialog, table);
        const int r = table->rowCount() - 1;
        setCell(table, r, 1, row[0]);
        setCell(table, r, 2, row[1]);
        setCell(table, r, 3, row[2]);
      }
      bool warned = false;
      expectBox(dialog, "Launch targets",
                QStringLiteral("Every target needs a label and an executable path (row %1).")
                    .arg(c.warnedRow),
                &warned);
      clickButton(dialog, "Save");
      EXPECT_TRUE(warned);
      EXPECT_TRUE(dialog->isVisible());
      EXPECT_EQ(table->rowCount(), static_cast<int>(c.rows.size()));
    });
    EXPECT_EQ(targets("qa").size(), 1);  // nothing was sent
  }

  // The server's own refusal keeps the dialog open with the table unchanged.
  edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
    setCell(table, 0, 2, "../escape.exe");
    bool refused = false;
    expectBox(dialog, "Save launch targets",
              "Save launch targets failed: launch target 'exe' must be a safe install-relative "
              "path (no '..', no drive, forward slashes)",
              &refused);
    clickButton(dialog, "Save");
    EXPECT_TRUE(qbdesktop::waitFor([&] { return refused; }, 60000));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(column(table, 2), QStringList({"../escape.exe"}));
  });
  // Cancel after edits sends nothing.
  edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
    setCell(table, 0, 1, "Changed");
    clickButton(dialog, "Cancel");
  });
  EXPECT_EQ(targets("qa")[0].toObject().value("label").toString(), "Keep");

  // A channel that cannot be read opens no editor: the list still shows it,
  // the server has deleted it.
  ASSERT_EQ(team_.call("POST", "/api/channels/missing").status, 200);
  ASSERT_TRUE(reloadTab<ChannelsTab>(*window));
  selectRecord<ChannelsTab>(*window, "missing");
  ASSERT_EQ(team_.call("DELETE", "/api/channels/missing").status, 200);
  QString error;
  onModal([&](QWidget* modal) {
    error = qobject_cast<QMessageBox*>(modal)->text();
    qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
  });
  followLink<ChannelsTab>(*window, "missing", "launch");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error, "Launch targets failed: channel not found");
}

TEST_F(LaunchTargets, PickingAFileFromTheCurrentBuild) {
  team_.publish(
      "qa", "b-1",
      {{"bin/game.exe", "g"}, {"bin/Tool.EXE", "t"}, {".hidden.exe", "h"}, {"readme.txt", "r"}});
  team_.call("POST", "/api/channels/nobuild");
  auto window = adminWindow();

  // The table is empty: the pick adds row 0 labelled "Play", which stays.
  edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
    QStringList offered;
    onModal(
        [&](QWidget* picker) {
          EXPECT_EQ(picker->windowTitle(), "Pick file");
          auto* filter = picker->findChild<QLineEdit*>();
          // The programs alone are listed (readme.txt is none), unfiltered.
          EXPECT_EQ(filter->text(), "");
          EXPECT_EQ(filter->placeholderText(), "Filter…");
          auto* list = picker->findChild<QListWidget*>();
          for (int i = 0; i < list->count(); ++i)
            if (!list->item(i)->isHidden()) offered << list->item(i)->text();
          EXPECT_EQ(list->currentItem()->text(), ".hidden.exe");
          filter->setText("game");
          clickButton(picker, "Choose");
        },
        dialog);
    button(dialog, "Pick file…")->click();
    // The picker opens once the build's files are in.
    EXPECT_TRUE(qbdesktop::waitFor(
        [&] { return column(table, 2) == QStringList({"bin/game.exe"}); }, 60000));
    EXPECT_EQ(offered, QStringList({".hidden.exe", "bin/game.exe", "bin/Tool.EXE"}));
    EXPECT_EQ(column(table, 1), QStringList({"Play"}));
    EXPECT_EQ(column(table, 2), QStringList({"bin/game.exe"}));

    // A row without a label takes it from the file name; a name that starts
    // with "." gives "Play"; the file list is read once per dialog.
    addRow(dialog, table);
    setCell(table, 1, 1, "  ");
    table->setCurrentCell(1, 2);
    onModal(
        [&](QWidget* picker) {
          picker->findChild<QLineEdit*>()->setText("tool");
          clickButton(picker, "Choose");
        },
        dialog);
    button(dialog, "Pick file…")->click();
    EXPECT_EQ(column(table, 1), QStringList({"Play", "Tool"}));
    EXPECT_EQ(column(table, 2), QStringList({"bin/game.exe", "bin/Tool.EXE"}));
    setCell(table, 1, 1, "");
    onModal([&](QWidget* picker) { clickButton(picker, "Choose"); }, dialog);  // .hidden.exe
    button(dialog, "Pick file…")->click();
    EXPECT_EQ(column(table, 1), QStringList({"Play", "Play"}));
    // Cancelling the picker changes nothing.
    onModal([&](QWidget* picker) { qobject_cast<QDialog*>(picker)->reject(); }, dialog);
    button(dialog, "Pick file…")->click();
    EXPECT_EQ(column(table, 2), QStringList({"bin/game.exe", ".hidden.exe"}));
  });

  // Without a current row the pick writes into row 0 and keeps its label.
  setTargets("qa", R"([{"label":"Mine","exe":"x.exe","args":"","primary":false}])");
  edit(*window, "qa", [&](QDialog* dialog, QTableWidget* table) {
    table->setCurrentCell(-1, -1);
    onModal([&](QWidget* picker) { clickButton(picker, "Choose"); }, dialog);
    button(dialog, "Pick file…")->click();
    EXPECT_TRUE(qbdesktop::waitFor([&] { return column(table, 2) == QStringList({".hidden.exe"}); },
                                   60000));
    EXPECT_EQ(column(table, 1), QStringList({"Mine"}));
    EXPECT_EQ(column(table, 2), QStringList({".hidden.exe"}));
  });

  // A channel without a build offers no picking.
  edit(*window, "nobuild", [&](QDialog* dialog, QTableWidget* table) {
    EXPECT_EQ(table->rowCount(), 0);
    QPushButton* pick = button(dialog, "Pick file…");
    EXPECT_FALSE(pick->isEnabled());
    EXPECT_EQ(pick->toolTip(),
              "Promote a build to this channel first, then you can pick from its files.");
    clickButton(dialog, "Save");  // an empty table sends an empty list
    EXPECT_TRUE(qbdesktop::waitFor([&] { return !dialog->isVisible(); }, 60000));
  });
  EXPECT_TRUE(targets("nobuild").isEmpty());
}

// "Pick file" offers every file the client counts as a program: a Windows
// program by its suffix, any other by its content (an ELF image, a script
// that names its interpreter), as the build's files carry no modes. The
// picker starts without a filter, so a build that holds one ".exe" still
// shows its scripts and Linux programs.
TEST_F(LaunchTargets, PickFileOffersEveryProgramOfTheBuild) {
  std::string elf(
      "\x7f"
      "ELF\x02\x01\x01",
      7);
  elf += std::string(200, '\0');
  const std::map<std::string, std::string> data = {
      {"notes", "# not a script"},
      {"readme.txt", "read me"},
      {"data/level.pak", std::string("PAK\x01\x7f", 5)}};
  struct Case {
    const char* channel;
    std::map<std::string, std::string> programs;
    QStringList offered;
    const char* typed;
    const char* chosen;
  };
  const Case cases[] = {
      {"linux",
       {{"bin/game", elf}, {"start.sh", "#!/bin/sh\nexec bin/game\n"}},
       {"bin/game", "start.sh"},
       "start",
       "start.sh"},
      {"mixed",
       {{"run.sh", "#!/bin/sh\nexec ./Game.x86_64\n"},
        {"Game.x86_64", elf},
        {"Setup.exe", "MZ setup"}},
       {"Game.x86_64", "run.sh", "Setup.exe"},
       "x86",
       "Game.x86_64"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files = data;
    files.insert(c.programs.begin(), c.programs.end());
    team_.publish(c.channel, std::string(c.channel) + "-1", files);
  }
  auto window = adminWindow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    edit(*window, c.channel, [&](QDialog* dialog, QTableWidget* table) {
      QString filter = "unset";
      QStringList offered;
      onModal(
          [&](QWidget* picker) {
            filter = picker->findChild<QLineEdit*>()->text();
            auto* list = picker->findChild<QListWidget*>();
            for (int i = 0; i < list->count(); ++i)
              if (!list->item(i)->isHidden()) offered << list->item(i)->text();
            picker->findChild<QLineEdit*>()->setText(c.typed);
            clickButton(picker, "Choose");
          },
          dialog);
      button(dialog, "Pick file…")->click();
      // The picker opens once the build's files and their first bytes are in.
      EXPECT_TRUE(
          qbdesktop::waitFor([&] { return column(table, 2) == QStringList({c.chosen}); }, 60000));
      EXPECT_EQ(filter, "");
      EXPECT_EQ(offered, c.offered);
    });
  }
}

TEST_F(LaunchTargets, AVarnChannelOffersNoFilePicking) {
  qbtest::TempDir folder("qbvarnbuild");
  qbtest::writeFile(folder / "bin/game.exe", "varn bytes");
  team_.pushVarn("delta", folder.path());
  auto window = adminWindow();
  ASSERT_EQ(itemTexts(recordList<ChannelsTab>(*window)), QStringList({"delta"}));
  // Opened from the toolbar, as the user does.
  bool opened = false;
  onModal([&](QWidget* modal) {
    opened = true;
    auto* dialog = qobject_cast<QDialog*>(modal);
    EXPECT_EQ(dialog->windowTitle(), "Launch targets — delta");
    QPushButton* pick = button(dialog, "Pick file…");
    EXPECT_FALSE(pick->isEnabled());
    EXPECT_FALSE(pick->toolTip().isEmpty());
    dialog->reject();
  });
  for (QAction* a : recordToolbar<ChannelsTab>(*window)->actions())
    if (a->text() == "Launch targets…") a->trigger();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace qbadmin
