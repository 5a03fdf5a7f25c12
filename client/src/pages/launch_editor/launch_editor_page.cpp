/*
 * Shows one subscription's launch targets as a list beside a form and writes each change in the
 * form back to the config. What the form displays is identified by shown, a reference to the
 * target, and edits are addressed by that reference, not by the list row, because the stored
 * targets can change while the page is open. Filling the form sets shown, and saving, duplicating,
 * moving and removing do nothing without it. An edit either succeeds, after which the list is
 * brought up to date, or is refused with a message and a reload. Targets from the channel and the
 * user's own share the list, but the channel's can only be partly edited and can be neither moved
 * nor removed.
 */
#include "pages/launch_editor/launch_editor_page.h"

#include <QCheckBox>
#include <QDir>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "pages/launch/launch_commands.h"
#include "quillbeck/config_store.h"
#include "quillbeck/launch_targets.h"
#include "ui/executable_pickers.h"
#include "ui/painted_icons.h"
#include "ui/theme.h"

namespace {

constexpr int kListWidth = 170;

// A target without a source, or with another one, counts as the user's own.
bool isChannelTarget(const QJsonObject& target) {
  return target.value(QStringLiteral("source")).toString() == QLatin1String("admin");
}

QPushButton* smallListButton(const QString& text, const QString& tip) {
  auto* button = new QPushButton(text);
  button->setFixedSize(32, 32);
  button->setToolTip(tip);
  button->setStyleSheet(QStringLiteral("padding:0;font-size:17px;font-weight:600;"));
  return button;
}

}  // namespace

LaunchEditorPage::LaunchEditorPage(const quillbeck::ConfigStore& config, QWidget* parent)
    : QWidget(parent), config_(config) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  listColumn = new QWidget;
  listColumn->setObjectName(QStringLiteral("listColumn"));
  listColumn->setFixedWidth(kListWidth);
  auto* column = new QVBoxLayout(listColumn);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  list = new QListWidget;
  list->setFixedWidth(kListWidth);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setTextElideMode(Qt::ElideRight);
  list->setContextMenuPolicy(Qt::CustomContextMenu);
  column->addWidget(list, 1);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 2, 0, 6);
  buttons->setSpacing(4);
  QPushButton* addButton =
      smallListButton(QStringLiteral("+"), QStringLiteral("Add launch target"));
  removeButton =
      smallListButton(QStringLiteral("\u2212"), QStringLiteral("Remove selected launch target"));
  buttons->addWidget(addButton);
  buttons->addWidget(removeButton);
  buttons->addStretch();
  column->addLayout(buttons);
  row->addWidget(listColumn);

  formStack = new QStackedWidget;
  auto* empty = new QWidget;
  auto* emptyLayout = new QVBoxLayout(empty);
  emptyLayout->addStretch();
  auto* hint = new QLabel;
  // The link's style is part of the rich text itself, so the whole text is set again inside the
  // callback; styling the label alone would not reach the link.
  followTheme(hint, [hint] {
    hint->setText(QStringLiteral("No launch targets yet \u2014 <a href='add' style='%1'>add "
                                 "one</a> to give this subscription a Run button.")
                      .arg(linkStyle()));
  });
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignCenter);
  hint->setTextFormat(Qt::RichText);
  // The href "add" is no address to open: a click on it has to arrive as linkActivated, which is
  // connected to addLaunchTarget below.
  hint->setOpenExternalLinks(false);
  emptyLayout->addWidget(hint);
  emptyLayout->addSpacing(12);
  auto* emptyAdd = new QPushButton(QStringLiteral("Add launch target"));
  emptyLayout->addWidget(emptyAdd, 0, Qt::AlignHCenter);
  emptyLayout->addStretch();
  // The order matters: loadLaunchTargetForm picks the pages by index, 0 for this empty page and 1
  // for the form.
  formStack->addWidget(empty);
  formStack->addWidget(buildForm());
  row->addWidget(formStack, 1);

  connect(addButton, &QPushButton::clicked, this, &LaunchEditorPage::addLaunchTarget);
  connect(hint, &QLabel::linkActivated, this, &LaunchEditorPage::addLaunchTarget);
  connect(emptyAdd, &QPushButton::clicked, this, &LaunchEditorPage::addLaunchTarget);
  connect(removeButton, &QPushButton::clicked, this, &LaunchEditorPage::removeLaunchTarget);
  // These connections need buildForm to have run, since it creates the fields. Text is saved when
  // editing finishes (Enter or loss of focus), not at each key, so half-typed names are not
  // written.
  for (QLineEdit* field : {labelEdit, exeEdit, preArgsEdit, postArgsEdit}) {
    connect(field, &QLineEdit::editingFinished, this, &LaunchEditorPage::saveLaunchTarget);
  }
  // Unlike editingFinished, toggled also fires when code calls setChecked; the loading flag keeps
  // that from saving while the form is being filled.
  for (QCheckBox* box : {allowOutsideBox, ignoreServerBox, favoriteBox}) {
    connect(box, &QCheckBox::toggled, this, &LaunchEditorPage::saveLaunchTarget);
  }
  connect(browseButton, &QPushButton::clicked, this, &LaunchEditorPage::chooseLaunchExecutable);
  connect(list, &QListWidget::currentRowChanged, this, &LaunchEditorPage::loadLaunchTargetForm);
  connect(list, &QListWidget::customContextMenuRequested, this,
          &LaunchEditorPage::showLaunchTargetMenu);
}

// Creates the input widgets and keeps them in members for the other methods to read and fill. The
// rows follow the order of the command line: the user's arguments, the channel's, then the user's
// again.
QWidget* LaunchEditorPage::buildForm() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(8);
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  form->setHorizontalSpacing(14);
  form->setVerticalSpacing(9);

  labelEdit = new QLineEdit;
  labelEdit->setPlaceholderText(QStringLiteral("Run"));
  form->addRow(QStringLiteral("Label:"), labelEdit);
  auto* exeRow = new QHBoxLayout;
  exeEdit = new QLineEdit;
  exeEdit->setPlaceholderText(QStringLiteral("Game.exe"));
  exeRow->addWidget(exeEdit, 1);
  browseButton = new QPushButton(QStringLiteral("Browse\u2026"));
  exeRow->addWidget(browseButton);
  form->addRow(QStringLiteral("Executable:"), exeRow);
  allowOutsideBox = new QCheckBox(QStringLiteral("Allow launching outside the install directory"));
  form->addRow(allowOutsideBox);
  preArgsEdit = new QLineEdit;
  form->addRow(QStringLiteral("Your arguments:"), preArgsEdit);
  channelArgsLabel = new QLabel;
  channelArgsLabel->setWordWrap(true);
  channelArgsLabel->setStyleSheet(QStringLiteral("font-style:italic;padding:4px 0;"));
  form->addRow(QStringLiteral("Then channel args:"), channelArgsLabel);
  ignoreServerBox = new QCheckBox(QStringLiteral("Ignore channel arguments"));
  form->addRow(ignoreServerBox);
  postArgsEdit = new QLineEdit;
  form->addRow(QStringLiteral("Then your arguments:"), postArgsEdit);
  favoriteBox = new QCheckBox(QStringLiteral("Show in Favorites"));
  form->addRow(favoriteBox);
  layout->addLayout(form);

  layout->addSpacing(16);
  auto* test = new QPushButton(QStringLiteral("\u25B6  Test launch"));
  layout->addWidget(test, 0, Qt::AlignLeft);
  layout->addStretch();
  connect(test, &QPushButton::clicked, this, &LaunchEditorPage::testLaunchRequested);
  return page;
}

// The subscription is set first because the title and the list are both read through it. The title
// starts as the subscription's name alone; selecting row 0 then adds the target's label if there
// is one.
void LaunchEditorPage::open(const QString& subscription) {
  launchEditorSubscription = subscription;
  emit titleChanged(launchPageTitle(QString()));
  refreshLaunchTargetList(0);
}

QString LaunchEditorPage::launchPageTitle(const QString& label) const {
  if (label.isEmpty()) return launchEditorSubscription;
  return QStringLiteral("%1    \u00B7    Launch: %2").arg(launchEditorSubscription, label);
}

// Rebuilds the list from the stored targets, selects the given row and fills the form from it.
// With three targets, row 2 is kept, while 3 or -1 falls back to row 0.
void LaunchEditorPage::refreshLaunchTargetList(int row) {
  const QJsonArray targets =
      quillbeck::effectiveLaunchTargets(storedSubscription(launchEditorSubscription));
  listColumn->setVisible(!targets.isEmpty());
  {
    // Clearing and filling the list would otherwise emit currentRowChanged, and
    // loadLaunchTargetForm would find a half-built list that does not match the targets and start
    // another rebuild from inside this one.
    const QSignalBlocker block(list);
    list->clear();
    for (const QJsonValue& value : targets) {
      const QJsonObject target = value.toObject();
      auto* item = new QListWidgetItem(target.value(QStringLiteral("label")).toString());
      item->setIcon(isChannelTarget(target)
                        ? makeCheckBadgeIcon()
                        : favoriteStarIcon(target.value(QStringLiteral("favorite")).toBool()));
      list->addItem(item);
    }
    if (targets.isEmpty()) {
      list->setCurrentRow(-1);
    } else {
      list->setCurrentRow(row >= 0 && row < targets.size() ? row : 0);
    }
  }
  // Called by hand because the selection above was made with signals blocked, and also needed when
  // the row number is the same but its target has changed.
  loadLaunchTargetForm();
}

// Runs on each change of row and after each rebuild. It reads the targets again instead of keeping
// them from the list, so the form is filled from what is stored now.
void LaunchEditorPage::loadLaunchTargetForm() {
  const QJsonArray targets =
      quillbeck::effectiveLaunchTargets(storedSubscription(launchEditorSubscription));
  const int row = list->currentRow();
  if (!rowsMatch(targets)) {
    // The file changed since the list was built (a merge of the channel's
    // targets, another page): show it as it is before filling the form, so
    // that the form never shows another target than its row.
    refreshLaunchTargetList(row);
    return;
  }
  if (row < 0 || row >= targets.size()) {
    // Cleared before the form is hidden, so that a field which loses its focus by that has no
    // target to save to.
    shown.reset();
    removeButton->setEnabled(false);
    emit titleChanged(launchPageTitle(QString()));
    formStack->setCurrentIndex(0);
    return;
  }
  const QJsonObject target = targets.at(row).toObject();
  const LaunchTargetFields fields = LaunchTargetFields::fromTarget(target);
  formStack->setCurrentIndex(1);
  emit titleChanged(launchPageTitle(fields.label));
  // The setChecked calls below reach saveLaunchTarget through toggled. Without this flag a
  // half-filled form, mixing two targets, would be written to the target shown before.
  loading = true;
  labelEdit->setText(fields.label);
  exeEdit->setText(fields.exe);
  allowOutsideBox->setChecked(fields.allowOutside);
  preArgsEdit->setText(fields.preArgs);
  postArgsEdit->setText(fields.postArgs);
  ignoreServerBox->setChecked(fields.ignoreServer);
  const QString channelArgs = target.value(QStringLiteral("admin_args")).toString();
  channelArgsLabel->setText(channelArgs.isEmpty() ? QStringLiteral("(none set by the channel)")
                                                  : channelArgs);
  favoriteBox->setChecked(fields.favorite);
  // Of a channel target the user can change the arguments, the ignore box and the favorite mark;
  // its label and executable come from the channel.
  const bool own = !isChannelTarget(target);
  for (QWidget* w : {static_cast<QWidget*>(labelEdit), static_cast<QWidget*>(exeEdit),
                     static_cast<QWidget*>(browseButton), static_cast<QWidget*>(removeButton),
                     static_cast<QWidget*>(allowOutsideBox)}) {
    w->setEnabled(own);
  }
  allowOutsideBox->setVisible(own);
  // Set only once all fields hold this target's values, so that reference and form belong together
  // from the moment saving is possible again.
  shown = LaunchTargetRef::of(target);
  loading = false;
}

// Compares the number of targets and their labels in order; a change of executable or arguments
// alone still counts as a match.
bool LaunchEditorPage::rowsMatch(const QJsonArray& targets) const {
  if (targets.size() != list->count()) return false;
  for (int row = 0; row < targets.size(); ++row) {
    if (list->item(row)->text() != targets.at(row)[QStringLiteral("label")].toString()) {
      return false;
    }
  }
  return true;
}

// Collects the form's values as they are to be stored. The executable loses spaces around it ("
// Game.exe " becomes "Game.exe"), while both argument fields are kept as typed.
LaunchTargetFields LaunchEditorPage::formFields() const {
  LaunchTargetFields f;
  f.label = storedLaunchLabel(labelEdit->text());
  f.exe = exeEdit->text().trimmed();
  f.allowOutside = allowOutsideBox->isChecked();
  f.preArgs = preArgsEdit->text();
  f.postArgs = postArgsEdit->text();
  f.ignoreServer = ignoreServerBox->isChecked();
  f.favorite = favoriteBox->isChecked();
  return f;
}

// The refresh at the end fills the form and may set shown to whichever target is then selected, so
// a caller must return and not go on with the edit it had begun.
void LaunchEditorPage::refuseUnwritten(const QString& error) {
  // As for a target that has gone: the box takes the focus from the field,
  // and the list then shows what config.json holds.
  shown.reset();
  warnLaunchEditNotWritten(window(), QStringLiteral("Configure launch"), error);
  refreshLaunchTargetList(list->currentRow());
}

void LaunchEditorPage::refuseGoneTarget() {
  // The box takes the focus from the field, which finishes its editing once
  // more: with no target shown that second save does nothing.
  shown.reset();
  QMessageBox::warning(window(), QStringLiteral("Configure launch"),
                       QStringLiteral("This launch target is no longer in the list: it changed "
                                      "while you were editing it (for example when the channel's "
                                      "launch targets were updated). Your change was not saved; "
                                      "the list has been reloaded."));
  refreshLaunchTargetList(list->currentRow());
}

// Updates just the one row when the list still fits, because a full refresh would also refill the
// form the user is working in. Expects shown to be set, as it is right after a successful save.
void LaunchEditorPage::showWritten(const TargetEdit& edit) {
  const int count = int(quillbeck::effectiveLaunchTargets(edit.subscription).size());
  if (edit.row != list->currentRow() || count != list->count()) {
    // The list changed under the page: show it as it is now.
    refreshLaunchTargetList(edit.row);
    return;
  }
  QListWidgetItem* item = list->item(edit.row);
  if (shown->channel) {
    item->setIcon(makeCheckBadgeIcon());
  } else {
    item->setText(shown->label);
    item->setIcon(favoriteStarIcon(favoriteBox->isChecked()));
  }
}

// Returns true when there was nothing to save or the save succeeded, and false when it was
// refused; by then the user has been told and the form reloaded, so the typed values are gone.
bool LaunchEditorPage::saveLaunchTarget() {
  if (loading || !shown) return true;
  const LaunchTargetFields fields = formFields();
  const TargetEdit edit =
      editStoredTarget(config_, launchEditorSubscription, *shown, [&](QJsonObject& r) {
        // A channel target's record holds only the user's overrides and is replaced as a whole. An
        // own record is changed key by key below, which leaves keys this form does not know in
        // place.
        if (shown->channel) {
          r = overrideRecord(fields);
          return;
        }
        r.insert(QStringLiteral("label"), fields.label);
        r.insert(QStringLiteral("exe"), fields.exe);
        r.insert(QStringLiteral("allow_outside"), fields.allowOutside);
        r.insert(QStringLiteral("pre_args"), fields.preArgs);
        r.insert(QStringLiteral("post_args"), fields.postArgs);
        r.insert(QStringLiteral("ignore_server"), fields.ignoreServer);
        r.insert(QStringLiteral("favorite"), fields.favorite);
        // The arguments are now held by pre_args and post_args, so a single args entry must not
        // stay beside them.
        r.remove(QStringLiteral("args"));
      });
  switch (edit.result) {
    case TargetEditResult::NoSubscription:
    // Leaving a field without changing it also ends here: no redraw and no launchTargetsChanged.
    case TargetEditResult::Unchanged:
      return true;
    case TargetEditResult::TargetGone:
      refuseGoneTarget();
      return false;
    case TargetEditResult::NotWritten:
      refuseUnwritten(edit.error);
      return false;
    case TargetEditResult::Saved:
      break;
  }
  // The reference carries label and executable, which this save may have changed. Left as they
  // were, it would describe the target as it was before, and the next edit could fail to find it.
  if (!shown->channel) {
    shown->label = fields.label;
    shown->exe = fields.exe;
  }
  showWritten(edit);
  emit launchTargetsChanged();
  return true;
}

// Appends a target labelled "Run" to the user's own and opens it in the form. It needs no shown
// target, so it also works from the empty page.
void LaunchEditorPage::addLaunchTarget() {
  if (launchEditorSubscription.isEmpty()) return;
  LaunchTargetFields fields;
  fields.label = QStringLiteral("Run");
  int row = -1;
  QString error;
  const bool added = editSubscription(
      config_, launchEditorSubscription,
      [&](QJsonObject& subscription) {
        QJsonArray own = subscription.value(QStringLiteral("launch_targets")).toArray();
        own.append(ownTargetRecord(fields));
        subscription.insert(QStringLiteral("launch_targets"), own);
        // Channel targets come first in the list, then the user's own. With 2 channel targets and
        // 3 own ones after the append, the new one is at row 2 + 3 - 1 = 4.
        row = channelTargetCount(subscription) + int(own.size()) - 1;
      },
      nullptr, &error);
  if (!error.isEmpty()) refuseUnwritten(error);
  if (!added) return;
  emit launchTargetsChanged();
  refreshLaunchTargetList(row);
  labelEdit->setFocus();
}

// The copy is always one of the user's own targets, whichever kind its source is, so a channel
// target can be copied in order to edit it freely.
void LaunchEditorPage::duplicateLaunchTarget() {
  if (!shown) return;
  int row = -1;
  const TargetEdit edit = editSubscriptionAt(
      config_, launchEditorSubscription, *shown,
      [&](QJsonObject& subscription, const QJsonObject& source) {
        LaunchTargetFields copy = LaunchTargetFields::fromTarget(source);
        const QString channelArgs = source.value(QStringLiteral("admin_args")).toString().trimmed();
        // An own target has no channel arguments, so those in effect are moved into the copy's
        // first argument field, where they keep their place: "-w" followed by the channel's "-x"
        // becomes "-w -x". If the source ignores them, they are left out.
        if (isChannelTarget(source) && !copy.ignoreServer && !channelArgs.isEmpty()) {
          const QString own = copy.preArgs.trimmed();
          copy.preArgs = own.isEmpty() ? channelArgs : own + QLatin1Char(' ') + channelArgs;
        }
        copy.label += QStringLiteral(" copy");
        copy.ignoreServer = false;
        copy.favorite = false;
        QJsonArray own = subscription.value(QStringLiteral("launch_targets")).toArray();
        own.append(ownTargetRecord(copy));
        subscription.insert(QStringLiteral("launch_targets"), own);
        row = channelTargetCount(subscription) + int(own.size()) - 1;
      });
  if (edit.result == TargetEditResult::NoSubscription) return;
  if (edit.result == TargetEditResult::TargetGone) {
    refuseGoneTarget();
    return;
  }
  if (edit.result == TargetEditResult::NotWritten) {
    refuseUnwritten(edit.error);
    return;
  }
  emit launchTargetsChanged();
  refreshLaunchTargetList(row);
  labelEdit->setFocus();
}

void LaunchEditorPage::removeLaunchTarget() {
  if (!shown || shown->channel) return;
  const TargetEdit edit = editSubscriptionAt(
      config_, launchEditorSubscription, *shown,
      [](QJsonObject& subscription, const QJsonObject& target) {
        QJsonArray own = subscription.value(QStringLiteral("launch_targets")).toArray();
        // The uindex is the position among the user's own targets, which differs from the list row
        // by the number of channel targets before it.
        own.removeAt(target.value(QStringLiteral("uindex")).toInt());
        subscription.insert(QStringLiteral("launch_targets"), own);
      });
  if (edit.result == TargetEditResult::NoSubscription) return;
  if (edit.result == TargetEditResult::TargetGone) {
    refuseGoneTarget();
    return;
  }
  if (edit.result == TargetEditResult::NotWritten) {
    refuseUnwritten(edit.error);
    return;
  }
  emit launchTargetsChanged();
  // Selects the row above the removed one: after removing row 3 it is row 2, after row 0 the new
  // row 0.
  refreshLaunchTargetList(edit.row > 0 ? edit.row - 1 : 0);
}

// Swaps an own target with the one step places away. With own targets A, B, C, moving C by -1
// gives A, C, B; a move beyond either end changes nothing, so an own target cannot get in among
// the channel's.
void LaunchEditorPage::moveLaunchTarget(int step) {
  if (!shown || shown->channel) return;
  const TargetEdit edit = editSubscriptionAt(
      config_, launchEditorSubscription, *shown,
      [step](QJsonObject& subscription, const QJsonObject& target) {
        QJsonArray own = subscription.value(QStringLiteral("launch_targets")).toArray();
        const int from = target.value(QStringLiteral("uindex")).toInt();
        const int to = from + step;
        if (to < 0 || to >= own.size()) return;  // past the end of the own targets
        // Kept aside because the next line overwrites this position.
        const QJsonValue moved = own.at(from);
        own.replace(from, own.at(to));
        own.replace(to, moved);
        subscription.insert(QStringLiteral("launch_targets"), own);
      });
  switch (edit.result) {
    case TargetEditResult::NoSubscription:
    case TargetEditResult::Unchanged:
      return;
    case TargetEditResult::TargetGone:
      refuseGoneTarget();
      return;
    case TargetEditResult::NotWritten:
      refuseUnwritten(edit.error);
      return;
    case TargetEditResult::Saved:
      break;
  }
  emit launchTargetsChanged();
  // The selection follows the moved target, so it can be moved again at once.
  refreshLaunchTargetList(edit.row + step);
}

void LaunchEditorPage::chooseLaunchExecutable() {
  const quillbeck::Config config = config_.read();
  const quillbeck::Subscription* subscription = config.findSubscription(launchEditorSubscription);
  const QString dir = subscription ? subscription->dir : QString();
  const QString chosen = chooseExecutableFile(window(), dir);
  if (chosen.isEmpty()) return;
  // For a folder /games/a, the choice /games/a/bin/Game.exe is stored as bin/Game.exe. A choice of
  // /games/b/Game.exe gives ../b/Game.exe, so the full path is used instead and launching outside
  // is allowed.
  const QString relative = QDir(dir).relativeFilePath(chosen);
  if (relative.startsWith(QLatin1String(".."))) {
    // The path goes in before the box is ticked, since ticking saves at once and would otherwise
    // store the old executable with the new permission.
    exeEdit->setText(chosen);
    allowOutsideBox->setChecked(true);
  } else {
    exeEdit->setText(relative);
  }
  // Setting a field's text from code does not emit editingFinished, so the new path has to be
  // saved here.
  saveLaunchTarget();
}

void LaunchEditorPage::showLaunchTargetMenu(const QPoint& position) {
  // Selecting the clicked row loads it into the form, which makes it the target the menu's actions
  // work on. A click beside the rows leaves the selection, and the menu is for the target already
  // shown.
  if (QListWidgetItem* item = list->itemAt(position)) list->setCurrentItem(item);
  if (!shown) return;
  const bool own = !shown->channel;
  QMenu menu(this);
  menu.addAction(QStringLiteral("Test launch"), this, &LaunchEditorPage::testLaunchRequested);
  if (own) {
    menu.addAction(QStringLiteral("Move up"), this, [this] { moveLaunchTarget(-1); });
    menu.addAction(QStringLiteral("Move down"), this, [this] { moveLaunchTarget(1); });
  }
  menu.addAction(QStringLiteral("Duplicate"), this, &LaunchEditorPage::duplicateLaunchTarget);
  if (own) {
    menu.addSeparator();
    menu.addAction(QStringLiteral("Remove"), this, &LaunchEditorPage::removeLaunchTarget);
  }
  menu.exec(list->viewport()->mapToGlobal(position));
}

// Reads the config anew and returns an empty object when the subscription is not there. The config
// is held in a local because the pointer is used after the lookup.
QJsonObject LaunchEditorPage::storedSubscription(const QString& name) const {
  const quillbeck::Config config = config_.read();
  const quillbeck::Subscription* subscription = config.findSubscription(name);
  return subscription ? subscription->stored : QJsonObject();
}

// Finds the shown target by its reference in what is stored now, not by the selected row. Both
// results are written only when it returns true, and neither pointer may be null.
bool LaunchEditorPage::shownTarget(QJsonObject* subscription, QJsonObject* target) const {
  if (!shown) return false;
  const QJsonObject stored = storedSubscription(launchEditorSubscription);
  const QJsonArray targets = quillbeck::effectiveLaunchTargets(stored);
  const int row = shown->rowIn(targets);
  if (row < 0) return false;
  *subscription = stored;
  *target = targets.at(row).toObject();
  return true;
}
