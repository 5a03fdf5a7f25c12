/*
 * Builds the settings page as a row of step buttons over a stack of pages, where a button and its
 * page share one index. All the pages are built in the constructor, and showSettingsStep then
 * switches between them. The controls made here are first set from what is stored and connected
 * afterwards; from then on a change takes effect at once, with no save step. The theme goes
 * through applyTheme with the config store, the start at sign-in is the autostart entry itself,
 * and the other choices go to QSettings. Resetting clears nothing in this process: a second
 * instance is started for it and this one quits.
 */
#include "pages/settings/settings_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <functional>
#include <utility>

#include "pages/settings/run_at_login.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

// One step of the bar: the button's text and the function that makes its page. The constructor
// calls build once per row and hands the widget to the stack, which owns it from then on.
struct SettingsStepRow {
  const char* text;
  std::function<QWidget*()> build;
};

// An entry of a combo box: text is what the user reads, data is the word written to the settings.
// The wording can change freely, but changing data would orphan values already stored.
struct Choice {
  const char* text;
  const char* data;
};

// The product's web site behind the About page's link (a build setting).
constexpr const char* kWebsiteUrl = QB_WEBSITE_URL;

// Made without a parent; the layout it is added to gives it one. The same holds for hint() and
// narrowCombo().
QLabel* heading(const QString& text) {
  auto* label = new QLabel(text);
  label->setStyleSheet(QStringLiteral("font-weight:600;margin-top:8px;"));
  return label;
}

QLabel* hint(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("font-size:.9em;"));
  return label;
}

// A frameless, resizable scroll area around one content widget whose
// vertical layout has the given margins and spacing.
QScrollArea* stepScrollPage(QVBoxLayout** layout, const QMargins& margins, int spacing) {
  // The caller gets the content's layout through the out parameter and fills it after this
  // returns. The layout is already installed on content when setWidget takes ownership, so
  // deleting the scroll area deletes everything the caller added.
  auto* content = new QWidget;
  *layout = new QVBoxLayout(content);
  (*layout)->setContentsMargins(margins);
  (*layout)->setSpacing(spacing);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the width of the viewport. Without it the content would keep its own
  // size and the word-wrapped hints would not adapt to the window.
  scroll->setWidgetResizable(true);
  scroll->setWidget(content);
  return scroll;
}

QComboBox* narrowCombo(int maxWidth) {
  auto* combo = new QComboBox;
  combo->setMaximumWidth(maxWidth);
  return combo;
}

// A row of a label, the widget and a stretch.
QHBoxLayout* labelledRow(const QString& label, QWidget* widget) {
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(label));
  row->addWidget(widget);
  row->addStretch();
  return row;
}

}  // namespace

// Both passed builders run inside this constructor, so whatever they capture must be usable by
// then. The context is stored before the body starts, because the page builders below read from
// it: the General step dereferences ctx.config while it is being built.
SettingsPage::SettingsPage(const ClientContext& ctx_, const StepBuilder& invitesStep,
                           const StepBuilder& fennickStep, QWidget* parent)
    : Page(parent), ctx(ctx_) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget;
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(16, 14, 16, 6);
  barLayout->setSpacing(6);
  settingsStack = new QStackedWidget;
  // The order here fixes the indexes: General is 0, Auto-sync 1, Invites 2, Fennick 3 and About 4.
  // kFennickStep is compared with the stack's index further down, so moving a row means keeping
  // that constant in step.
  const SettingsStepRow steps[] = {{"General", [this] { return buildSettingsGeneral(); }},
                                   {"Auto-sync", [this] { return buildSettingsAutoSync(); }},
                                   {"Invites", invitesStep},
                                   {"Fennick", fennickStep},
                                   {"About", [this] { return buildSettingsAbout(); }}};
  for (const SettingsStepRow& step : steps) {
    // Taken before the button is appended, so the first one gets 0. Each pass adds one button and
    // one page, which keeps the index valid for both lists; the lambda captures it by value.
    const int index = static_cast<int>(settingsStepButtons.size());
    auto* button = new QPushButton(QString::fromLatin1(step.text));
    button->setObjectName(QStringLiteral("stepBtn"));
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, [this, index] { showSettingsStep(index); });
    barLayout->addWidget(button);
    settingsStepButtons << button;
    settingsStack->addWidget(step.build());
  }
  barLayout->addStretch();
  layout->addWidget(bar);
  layout->addWidget(settingsStack, 1);

  // The demo environment's state is looked up afresh each time its step shows.
  connect(settingsStack, &QStackedWidget::currentChanged, this, [this](int index) {
    // currentChanged comes only when the index really changes, so pressing the button of the step
    // already on screen does not emit this again.
    if (index == kFennickStep) emit fennickStepShown();
  });
  styleSettingsSteps();
  settingsStack->setCurrentIndex(0);
}

// Marks the button of settingsStep as active and the others as not. It only reads settingsStep, so
// callers set that first.
void SettingsPage::styleSettingsSteps() {
  for (int i = 0; i < settingsStepButtons.size(); ++i) {
    QPushButton* button = settingsStepButtons.at(i);
    button->setProperty("active", i == settingsStep);
    // A style sheet rule that depends on a dynamic property is not evaluated again when the
    // property changes. Unpolishing and polishing the button forces that; otherwise the highlight
    // would stay on the old step.
    button->style()->unpolish(button);
    button->style()->polish(button);
  }
}

// An index without a button is ignored: with five steps, 0 to 4 are accepted, while -1 or 5 leaves
// the page as it is.
void SettingsPage::showSettingsStep(int step) {
  if (step < 0 || step >= settingsStepButtons.size()) return;
  settingsStep = step;
  styleSettingsSteps();
  settingsStack->setCurrentIndex(step);
}

QWidget* SettingsPage::buildSettingsGeneral() {
  QVBoxLayout* layout = nullptr;
  QScrollArea* page = stepScrollPage(&layout, QMargins(24, 18, 24, 24), 14);
  // Serves the initial values only. The handlers below outlive this local object, so they write
  // through a QSettings of their own.
  const QSettings settings;

  auto* themeRow = new QHBoxLayout;
  themeRow->addWidget(new QLabel(QStringLiteral("Theme:")));
  auto* dark = new QRadioButton(QStringLiteral("Dark"));
  auto* light = new QRadioButton(QStringLiteral("Light"));
  // Keeps the two buttons exclusive. The group is not a widget and no layout adopts it, so the
  // page is given as its parent to delete it.
  auto* themes = new QButtonGroup(page);
  themes->addButton(dark);
  themes->addButton(light);
  (currentTheme(*ctx.config) == QLatin1String("light") ? light : dark)->setChecked(true);
  themeRow->addWidget(dark);
  themeRow->addWidget(light);
  themeRow->addStretch();
  layout->addLayout(themeRow);

  layout->addWidget(heading(QStringLiteral("Startup")));
  auto* startup = new QCheckBox(QStringLiteral("Start Quillbeck when I sign in"));
  // The state is read from the entry on disk, not from a stored setting, so an entry removed by
  // hand shows as off the next time the page is built.
  startup->setChecked(runAtLoginEnabled());
  layout->addWidget(startup);
  layout->addWidget(hint(
      QStringLiteral("Keeps Quillbeck running in the tray so the builds you follow stay up to date "
                     "automatically.")));

  layout->addWidget(heading(QStringLiteral("Notifications")));
  auto* notifications = new QCheckBox(QStringLiteral("Show tray notifications"));
  // Notifications count as on until the user has switched them off once.
  notifications->setChecked(settings.value(QStringLiteral("tray/notifications"), true).toBool());
  layout->addWidget(notifications);
  layout->addWidget(hint(QStringLiteral(
      "Pop-ups from the tray when builds update or an update waits, when your servers change "
      "what you follow, and when something needs you (a sign-in that expired, a server that "
      "cannot be followed). Off = silent; the app itself still shows everything, failed syncs "
      "included.")));

  layout->addWidget(heading(QStringLiteral("Crash reports")));
  QComboBox* consent = narrowCombo(260);
  for (const Choice& choice : {Choice{"Ask me after a crash", "ask"},
                               Choice{"Always send", "always"}, Choice{"Never send", "never"}}) {
    consent->addItem(QString::fromUtf8(choice.text), QString::fromLatin1(choice.data));
  }
  // findData gives -1 for a word that is none of the three. The box then falls back to index 0,
  // "ask", so an unknown value never shows as consent to send; the stored word stays until the
  // user picks another.
  const int stored =
      consent->findData(settings.value(QStringLiteral("crash/consent"), QStringLiteral("ask")));
  consent->setCurrentIndex(stored < 0 ? 0 : stored);
  layout->addWidget(consent);
  layout->addWidget(hint(QStringLiteral(
      "If Quillbeck closes unexpectedly, a crash report is written on this machine. Sending it "
      "helps us fix the cause: it holds a snapshot of the program's memory at that moment, the "
      "version and your operating system - no build data and no files. Nothing leaves this "
      "machine until you agree.")));
  layout->addStretch();

  // Connected only now, so that building the page writes nothing.
  connect(dark, &QRadioButton::toggled, this, [this](bool on) {
    // A switch toggles both buttons: going from dark to light sends false here and true to the
    // handler below. Acting only on true applies the theme once.
    if (on) applyTheme(QStringLiteral("dark"), *ctx.themeImages, {.store = ctx.config});
  });
  connect(light, &QRadioButton::toggled, this, [this](bool on) {
    if (on) applyTheme(QStringLiteral("light"), *ctx.themeImages, {.store = ctx.config});
  });
  // The box shows what is stored: a change that could not be written (a
  // full disk, a folder in the way) is undone, with the system's reason.
  connect(startup, &QCheckBox::toggled, this, [this, startup](bool on) {
    QString why;
    if (setRunAtLogin(on, &why)) return;
    {
      // Without the blocker, setting the box back would send toggled again and re-enter this
      // handler. For example, a failed switch-on leaves no entry, the box goes back to off, and
      // that would call setRunAtLogin(false). The inner scope lifts the block before the message
      // box opens.
      const QSignalBlocker quiet(startup);
      startup->setChecked(runAtLoginEnabled());
    }
    QMessageBox::warning(this, QStringLiteral("Start at sign-in"),
                         QStringLiteral("Could not change the start at sign-in: %1").arg(why));
  });
  connect(notifications, &QCheckBox::toggled, this,
          [](bool on) { QSettings().setValue(QStringLiteral("tray/notifications"), on); });
  connect(consent, &QComboBox::currentIndexChanged, this, [consent](int index) {
    // Stores the entry's data word, not its position, so the list can be reordered without
    // changing what was chosen.
    QSettings().setValue(QStringLiteral("crash/consent"), consent->itemData(index).toString());
  });
  return page;
}

QWidget* SettingsPage::buildSettingsAutoSync() {
  QVBoxLayout* layout = nullptr;
  QScrollArea* page = stepScrollPage(&layout, QMargins(24, 18, 24, 24), 14);
  layout->addWidget(heading(QStringLiteral("Auto-sync")));

  QComboBox* interval = narrowCombo(220);
  // The number is the item's data in seconds, which is also the unit of the stored setting; 0
  // stands for no automatic check.
  const std::pair<const char*, int> intervals[] = {{"Manual (only when I sync)", 0},
                                                   {"Every 30 seconds", 30},
                                                   {"Every minute", 60},
                                                   {"Every 5 minutes", 300},
                                                   {"Every 15 minutes", 900},
                                                   {"Every 30 minutes", 1800},
                                                   {"Every hour", 3600}};
  for (const auto& [text, seconds] : intervals) interval->addItem(QString::fromUtf8(text), seconds);
  const int storedInterval = defaultSyncInterval();
  int intervalIndex = interval->findData(storedInterval);
  if (intervalIndex < 0) {
    // A value set by other means is shown as it is, not replaced.
    interval->addItem(QStringLiteral("Every %1 seconds").arg(storedInterval), storedInterval);
    // The seven fixed entries take 0 to 6, so a stored 45 is appended as "Every 45 seconds" at
    // index 7 and selected. The handler is connected later, so showing it writes nothing back.
    intervalIndex = interval->count() - 1;
  }
  interval->setCurrentIndex(intervalIndex);
  layout->addLayout(labelledRow(QStringLiteral("Default check interval:"), interval));
  layout->addWidget(hint(QStringLiteral(
      "Applies to every subscription set to “Default (global setting)”. A subscription can still "
      "override this from its own inspector.")));

  QComboBox* selfHeal = narrowCombo(220);
  fillSelfHealCombo(selfHeal);
  const int healIndex = selfHeal->findData(defaultSelfHeal());
  // A stored level that matches no entry selects the second one, not the first as in the crash
  // report box.
  selfHeal->setCurrentIndex(healIndex < 0 ? 1 : healIndex);
  layout->addLayout(labelledRow(QStringLiteral("Default self-heal check:"), selfHeal));
  layout->addWidget(hint(QStringLiteral(
      "Varn channels only: when an install is already at the channel's build, this is how "
      "thoroughly each auto-sync checks it against the manifest before deciding nothing needs "
      "repair.")));
  layout->addStretch();

  connect(interval, &QComboBox::currentIndexChanged, this, [this, interval](int index) {
    // Stored before the scheduler is told to reload, so that a reload looking up the setting finds
    // the new value. QSettings objects within one process see each other's changes at once.
    QSettings().setValue(QStringLiteral("sync/default_interval_seconds"),
                         interval->itemData(index).toInt());
    ctx.scheduler->reload();
  });
  // The level is read when the next sync starts; nothing to reload.
  connect(selfHeal, &QComboBox::currentIndexChanged, this, [selfHeal](int index) {
    QSettings().setValue(QStringLiteral("sync/default_self_heal"),
                         selfHeal->itemData(index).toInt());
  });
  return page;
}

QWidget* SettingsPage::buildSettingsAbout() {
  QVBoxLayout* layout = nullptr;
  QScrollArea* page = stepScrollPage(&layout, QMargins(28, 20, 28, 26), 10);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(12);
  auto* icon = new QLabel;
  icon->setPixmap(makeAppIcon().pixmap(44, 44));
  header->addWidget(icon);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(1);
  auto* title = new QLabel(QStringLiteral("Quillbeck"));
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;"));
  titles->addWidget(title);
  auto* version =
      new QLabel(QStringLiteral("Version %1").arg(QCoreApplication::applicationVersion()));
  titles->addWidget(version);
  header->addLayout(titles);
  header->addStretch();
  layout->addLayout(header);

  auto* tagline = new QLabel(QStringLiteral(
      "Build distribution and launcher for teams. Push to a channel; every subscribed machine "
      "stays current, automatically."));
  tagline->setWordWrap(true);
  layout->addWidget(tagline);

  const QString website = QString::fromUtf8(kWebsiteUrl);
  QString shown = website;
  // Only the visible text loses the scheme; the link's target keeps the full address.
  shown.remove(QStringLiteral("https://")).remove(QStringLiteral("http://"));
  auto* link = new QLabel;
  // The link style is part of the text itself, so the whole text is made in a callback that can
  // run again for another theme. It captures the strings by value, as this function's locals are
  // gone by then.
  followTheme(link, [link, website, shown] {
    // One arg() call with three values fills all the places in a single pass, so a percent
    // sequence inside the address is not taken for another placeholder. Escaping keeps quotes and
    // ampersands from breaking the markup.
    link->setText(QStringLiteral("<style>a{%1;font-size:14px;}</style><a href=\"%2\">%3</a>")
                      .arg(linkStyle(), website.toHtmlEscaped(), shown.toHtmlEscaped()));
  });
  link->setTextFormat(Qt::RichText);
  // A click opens the address in the system's browser; with this set, the label does not emit
  // linkActivated.
  link->setOpenExternalLinks(true);
  link->setTextInteractionFlags(Qt::TextBrowserInteraction);
  link->setStyleSheet(QStringLiteral("margin-top:8px;"));
  layout->addWidget(link);

  auto* footer = new QLabel(QStringLiteral(
      "Builds stay on the machines that follow them; Quillbeck only moves what a channel "
      "publishes."));
  footer->setWordWrap(true);
  footer->setStyleSheet(QStringLiteral("font-size:11px;margin-top:14px;"));
  layout->addWidget(footer);

  auto* resetRow = new QHBoxLayout;
  resetRow->setContentsMargins(0, 14, 0, 0);
  auto* reset = new QPushButton(QStringLiteral("Reset client…"));
  reset->setToolTip(
      QStringLiteral("Forget all servers, tokens and subscriptions; builds stay on disk."));
  connect(reset, &QPushButton::clicked, this, &SettingsPage::resetClient);
  resetRow->addWidget(reset);
  resetRow->addStretch();
  layout->addLayout(resetRow);
  layout->addStretch();
  return page;
}

// Nothing happens unless the user confirms. After that the handover is a new detached process,
// which does not end with this one.
void SettingsPage::resetClient() {
  if (!confirmAction(this, QStringLiteral("Reset client"),
                     QStringLiteral("Forget every server, token and subscription on this machine "
                                    "and start over like a fresh install?\n\nDownloaded builds "
                                    "stay on disk. Quillbeck restarts afterwards."),
                     QStringLiteral("Reset and restart"))) {
    return;
  }
  // The new instance clears the settings and the configuration of this
  // client's folder (it inherits QUILLBECK_CONFIG_DIR) once this one is gone.
  QProcess::startDetached(clientProgram,
                          {QStringLiteral("--reset"), QStringLiteral("--after-reset")}, QString());
  // Only asks the event loop to end: this function still returns to its caller, and the client
  // shuts down in the normal way.
  QCoreApplication::quit();
}
