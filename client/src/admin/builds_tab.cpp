// The Builds tab: the server's finalized builds on the left, the selected
// build's page on the right, a toolbar with its actions, and the dialogs to
// promote a build, view its files and delete it.
#include "admin/builds_tab.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "admin/admin_helpers.h"
#include "common/byte_size.h"
#include "platform/program_files.h"
#include "quillbeck/requests.h"
#include "ui/small_widgets.h"

BuildsTab::BuildsTab(AdminPage& page_) : RecordTab(page_, 268, 8) { buildAdminBuilds(); }

// Takes over the list, toolbar and page that RecordTab has already built and adds what is special
// to builds. It must run after the base constructor, since it reads the record's widgets.
void BuildsTab::buildAdminBuilds() {
  adminBuildsList = record.list;
  adminBuildsToolbar = record.toolbar;
  adminBuildPage = record.page;
  adminBuildPageLayout = record.pageLayout;
  // Each change of the current row, including to no row at all, redraws the build's page and,
  // through it, the toolbar.
  connect(adminBuildsList, &QListWidget::currentRowChanged, this, &BuildsTab::populateAdminBuild);
  auto* note = new QLabel(QStringLiteral("Builds are pushed from your build pipeline."));
  note->setWordWrap(true);
  note->setContentsMargins(2, 2, 2, 6);
  note->setStyleSheet(QStringLiteral("font-size:11px;"));
  record.column->addWidget(note);
}

// Reads the whole list again. Promoting, enabling, disabling and deleting all come back here
// instead of patching single rows, so the tab shows the server's state and not an assumed one.
void BuildsTab::refreshAdminBuilds() {
  readList<quillbeck::BuildListRecord>(
      quillbeck::api::builds(),
      [this](const quillbeck::BuildListRecord& answer) { showBuilds(answer); });
}

void BuildsTab::showBuilds(const quillbeck::BuildListRecord& answer) {
  // A copy, because the answer is const and the rows are sorted in place.
  QList<quillbeck::BuildRecord> rows = answer.builds;
  std::sort(rows.begin(), rows.end(), greaterByBuild);
  // The records and the rows are refilled in one step. A row carries only the build's name, and
  // the page and toolbar look the rest up in the records, so the two must not drift apart.
  reloadList([&] {
    adminBuildRecords.clear();
    for (const quillbeck::BuildRecord& row : rows) {
      adminBuildRecords.insert(row.build, row);
      QString note;
      // One note per row, the most important first: a disabled build that is current on a channel
      // shows "disabled", not the channel, and the size appears only when neither applies.
      if (row.disabled) {
        note = QStringLiteral("disabled");
      } else if (!row.channels.isEmpty()) {
        note = row.channels.join(QStringLiteral(", "));
      } else {
        note = formatByteSize(row.totalSize);
      }
      // The note has a role of its own; Qt::UserRole is where populateAdminBuild and the toolbar
      // read the build's name.
      addListRow(row.build, row.build)->setData(Qt::UserRole + 2, note);
    }
  });
}

// Rebuilds the right-hand page from nothing for the current row. Both ways out update the toolbar,
// so that its actions never stay bound to the build selected before.
void BuildsTab::populateAdminBuild() {
  if (!adminBuildPageLayout) return;
  clearAdminPage(adminBuildPageLayout);
  const QListWidgetItem* item = adminBuildsList ? adminBuildsList->currentItem() : nullptr;
  if (!item) {
    // No current row has two causes, and the text tells them apart: an empty list asks for a first
    // push, a filled one for a selection.
    auto* label = new QLabel(
        adminBuildsList && adminBuildsList->count() == 0
            ? QStringLiteral("No builds on this server yet — push one from your build pipeline.")
            : QStringLiteral("Select a build."));
    label->setWordWrap(true);
    adminBuildPageLayout->addWidget(label);
    adminBuildPageLayout->addStretch();
    updateAdminBuildToolbar();
    return;
  }
  const quillbeck::BuildRecord* listed = listedBuild(item->data(Qt::UserRole).toString());
  // A copy of the record, and an empty one if the name is not listed. The references below point
  // into this copy, so they do not depend on the records staying as they are.
  const quillbeck::BuildRecord row = listed ? *listed : quillbeck::BuildRecord();
  const QString& build = row.build;
  const bool disabled = row.disabled;
  const qint64 files = row.fileCount;
  const QStringList& channels = row.channels;

  adminBuildPageLayout->addWidget(makeAdminPageTitle(build));

  // The last marker takes the Disabled note together with its separator, or nothing, so the line
  // of an enabled build ends at its size.
  adminBuildPageLayout->addWidget(
      makeAdminFactLine(QStringLiteral("Created: %1  ·  %2 files  ·  %3%4")
                            .arg(row.createdAt)
                            .arg(files)
                            .arg(formatByteSize(row.totalSize),
                                 disabled ? QStringLiteral("  ·  Disabled") : QString())));

  adminBuildPageLayout->addWidget(makeAdminFactLine(
      channels.isEmpty()
          ? QStringLiteral("Not the current build on any channel.")
          : QStringLiteral("Current build on: %1").arg(channels.join(QStringLiteral(", ")))));

  auto* heading = new QLabel(QStringLiteral("<b>What you can do with this build</b>"));
  heading->setTextFormat(Qt::RichText);
  heading->setContentsMargins(0, 14, 0, 2);
  adminBuildPageLayout->addWidget(heading);

  // The fourth argument is the key that runBuildAction compares when the link is used. A new row
  // needs a branch of its own there, or its link does nothing.
  addBuildActionRow(build, QStringLiteral("Promote"),
                    QStringLiteral("Make this build the current one on a channel — subscribers "
                                   "move to it on their next sync."),
                    QStringLiteral("promote"), QStringLiteral("Promote…"));
  addBuildActionRow(build, QStringLiteral("Files"),
                    QStringLiteral("%1 files in this build.").arg(files), QStringLiteral("files"),
                    QStringLiteral("View files…"));
  // Exactly one of the two rows is shown, so the page offers the opposite of the build's present
  // state.
  if (disabled) {
    addBuildActionRow(build, QStringLiteral("Availability"),
                      QStringLiteral("This build is disabled — hidden from clients and blocked "
                                     "from promotion."),
                      QStringLiteral("enable"), QStringLiteral("Enable"));
  } else {
    addBuildActionRow(build, QStringLiteral("Availability"),
                      QStringLiteral("Disabling hides it from clients and blocks promotion (it "
                                     "stays on disk)."),
                      QStringLiteral("disable"), QStringLiteral("Disable"));
  }
  addBuildActionRow(build, QStringLiteral("Delete build"),
                    QStringLiteral("Remove this build's files from the server. Refused while a "
                                   "channel still points at it."),
                    QStringLiteral("delete"), QStringLiteral("Delete"));
  adminBuildPageLayout->addStretch();
  updateAdminBuildToolbar();
}

void BuildsTab::addBuildActionRow(const QString& build, const QString& title,
                                  const QString& description, const QString& key,
                                  const QString& linkText) {
  addActionRow(build, title, description, key, linkText);
}

// Maps an action key from the page to its method. The keys must match those given in
// populateAdminBuild letter for letter; an unknown key is ignored.
void BuildsTab::runBuildAction(const QString& build, const QString& key) {
  if (key == QLatin1String("promote")) {
    adminPromoteBuild(build);
  } else if (key == QLatin1String("files")) {
    adminViewBuildFiles(build);
  } else if (key == QLatin1String("disable")) {
    adminSetBuildDisabled(build, true);
  } else if (key == QLatin1String("enable")) {
    adminSetBuildDisabled(build, false);
  } else if (key == QLatin1String("delete")) {
    adminDeleteBuild(build);
  }
}

// Clears the toolbar and fills it again on every selection, because the build's name and the
// Enable or Disable text are fixed into the actions when they are made.
void BuildsTab::updateAdminBuildToolbar() {
  if (!adminBuildsToolbar) return;
  adminBuildsToolbar->clear();
  const QListWidgetItem* item = adminBuildsList ? adminBuildsList->currentItem() : nullptr;
  const quillbeck::BuildRecord* listed =
      item ? listedBuild(item->data(Qt::UserRole).toString()) : nullptr;
  // Copied out of the record, since the actions run later, when a refresh may have replaced the
  // records.
  const QString build = listed ? listed->build : QString();
  const bool disabled = listed && listed->disabled;
  const auto add = [&](const QString& text, const std::function<void()>& run) {
    addToolbarAction(text, item != nullptr, run);
  };
  add(QStringLiteral("Promote…"), [this, build] { adminPromoteBuild(build); });
  // The text and the effect come from the same captured flag: for a disabled build the button
  // reads Enable and passes false as the disable argument.
  add(disabled ? QStringLiteral("Enable") : QStringLiteral("Disable"),
      [this, build, disabled] { adminSetBuildDisabled(build, !disabled); });
  add(QStringLiteral("Delete build"), [this, build] { adminDeleteBuild(build); });
}

// Returns null for a name that is not listed. The pointer leads into the tab's records, which
// showBuilds clears, so callers copy what they need and do not keep it across a refresh.
const quillbeck::BuildRecord* BuildsTab::listedBuild(const QString& build) const {
  return findListed(adminBuildRecords, build);
}

void BuildsTab::adminPromoteBuild(const QString& build) {
  // The toolbar passes an empty name when no listed build is selected.
  if (build.isEmpty()) return;
  // The channels as they are when the dialog opens: the promotion names the
  // chosen one's version, so that a build another admin promoted there
  // meanwhile is never replaced unseen.
  page.adminWholeFileChannels(this, [this, build](const QHash<QString, QString>& versions) {
    promoteBuild(build, versions);
  });
}

// Lets the person choose one of the given channels and promotes the build there. The map holds the
// version of each channel as read just before the dialog opened.
void BuildsTab::promoteBuild(const QString& build, const QHash<QString, QString>& versions) {
  QStringList channels = versions.keys();
  if (channels.isEmpty()) {
    QMessageBox::information(this, QStringLiteral("Promote build"),
                             QStringLiteral("No whole-file channels on this server yet — create "
                                            "one in the Channels tab first. Varn channels get "
                                            "their builds from quillbeck-varn push."),
                             QMessageBox::Ok);
    return;
  }
  // A QHash returns its keys in no useful order, so they are sorted for reading, with upper and
  // lower case treated alike.
  std::sort(channels.begin(), channels.end(), [](const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
  });

  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Promote build"));
  dialog.setMinimumWidth(460);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  // The label is rich text, so the build's name is escaped to keep characters such as < from being
  // read as markup.
  auto* intro = new QLabel(QStringLiteral("Make build <b>%1</b> the current build on a channel:")
                               .arg(build.toHtmlEscaped()));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* list = new QListWidget;
  list->addItems(channels);
  // Preselects the first channel, so that Promote has a target even if the person does not touch
  // the list.
  list->setCurrentRow(0);
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Promote"));
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return;
  const QListWidgetItem* chosen = list->currentItem();
  if (!chosen) return;

  // The row's text is the plain channel name and so also the key into the versions map.
  const QString channel = chosen->text();
  // Sends the version from before the dialog, not a fresh one. If another admin promotes to the
  // channel while the dialog is open, the version no longer matches, and adminPromote explains the
  // refusal and reloads the list.
  page.adminPromote(
      QStringLiteral("Promote build"), channel, build, versions.value(channel),
      QStringLiteral("Nothing was promoted. The tab shows the builds as they are now."), this,
      [this] { refreshAdminBuilds(); });
}

// Serves both directions and asks no question first. The list is reloaded only on success; a
// failure shows the error box and leaves the rows as they were.
void BuildsTab::adminSetBuildDisabled(const QString& build, bool disable) {
  page.adminChange(disable ? QStringLiteral("Disable build") : QStringLiteral("Enable build"),
                   quillbeck::api::setBuildDisabled(build, disable), this,
                   [this] { refreshAdminBuilds(); });
}

// Only the person's consent is checked here. Whether a channel still points at the build is for
// the server to decide, and its refusal appears in the error box of adminChange.
void BuildsTab::adminDeleteBuild(const QString& build) {
  if (build.isEmpty()) return;
  if (!confirmAction(this, QStringLiteral("Delete build"),
                     QStringLiteral("Delete build '%1'? This removes its files from the server. It "
                                    "is refused while a channel still points at it — promote "
                                    "those channels away first.")
                         .arg(build),
                     QStringLiteral("Delete build")))
    return;
  page.adminChange(QStringLiteral("Delete build"), quillbeck::api::deleteBuild(build), this,
                   [this] { refreshAdminBuilds(); });
}

// Asks for this one build and takes the files from that answer, not from the record kept for the
// list.
void BuildsTab::adminViewBuildFiles(const QString& build) {
  page.adminFetch<quillbeck::BuildRecord>(
      QStringLiteral("View files"), quillbeck::api::build(build), this,
      [this, build](const quillbeck::BuildRecord& manifest) { showBuildFiles(build, manifest); });
}

void BuildsTab::showBuildFiles(const QString& build, const quillbeck::BuildRecord& manifest) {
  const QList<quillbeck::BuildFileRecord>& files = manifest.files;
  QString text;
  // Passing both values in one arg call fills the markers together, so a path that itself contains
  // %2 is left intact.
  for (const quillbeck::BuildFileRecord& file : files)
    text += QStringLiteral("%1\t%2\n").arg(file.path, formatByteSize(file.size));
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Files in %1").arg(build));
  dialog.setMinimumSize(600, 440);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(10);
  // Counts the files in this answer, so the number matches the lines below it.
  auto* count = new QLabel(QStringLiteral("%1 files").arg(files.size()));
  count->setTextFormat(Qt::PlainText);
  layout->addWidget(count);
  auto* view = new QPlainTextEdit(text);
  view->setReadOnly(true);
  view->setStyleSheet(QStringLiteral("font-family:Consolas,monospace;"));
  layout->addWidget(view, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // A Close button reports itself through rejected, so this is the only connection the dialog
  // needs.
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.exec();
}

// Hands the build's file paths to done, sorted for display. The context is the caller's, so a
// dialog can ask and be closed before the answer comes.
void BuildsTab::adminBuildFilePaths(const QString& build, QObject* context,
                                    std::function<void(const QStringList&)> done) {
  // With no build nothing is asked and done is not called, so a caller must not wait for it.
  if (build.isEmpty()) return;
  page.adminFetch<quillbeck::BuildRecord>(
      QStringLiteral("Read build files"), quillbeck::api::build(build), context,
      [done](const quillbeck::BuildRecord& manifest) {
        QStringList paths;
        for (const quillbeck::BuildFileRecord& file : manifest.files) paths << file.path;
        // Ignores case, so "Zeta" comes after "alpha"; a plain comparison would put all capitals
        // first.
        std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
          return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        done(paths);
      });
}

// Finds the programs among the paths by their content, not their names: adminFileHeads fetches the
// first 64 bytes of each file, waiting 20 seconds at most, and looksLikeProgram judges them.
void BuildsTab::adminBuildPrograms(const QString& build, const QStringList& paths, QObject* context,
                                   std::function<void(const QStringList&)> done) {
  constexpr int kHeadBytes = 64;
  constexpr int kDeadlineMs = 20000;
  page.adminFileHeads(
      build, paths, kHeadBytes, kDeadlineMs, context,
      [paths, done](const QHash<QString, QByteArray>& heads) {
        QStringList programs;
        // Walks the paths and not the hash, so the result keeps the caller's order. A file whose
        // head did not arrive is judged on an empty value.
        for (const QString& path : paths) {
          const QByteArray head = heads.value(path);
          // The length is given explicitly because a program's head can contain zero bytes, at
          // which a plain C string would end.
          if (platform::looksLikeProgram(std::string_view(head.constData(), head.size())))
            programs << path;
        }
        done(programs);
      });
}
