// The Favorites page: the user's run shelf, one button for every starred
// launch target of every subscription, as a list or as tiles.
#include "pages/favorites/favorites_page.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "pages/launch/launch_commands.h"
#include "pages/launch_editor/launch_records.h"
#include "pages/launch_editor/launch_settings_dialog.h"
#include "quillbeck/config_store.h"
#include "quillbeck/launch_targets.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"

namespace {

const QColor kViewIconColour(143, 163, 191);

QIcon listViewIcon() {
  return paintedIcon(16, [](QPainter& p) {
    QPen pen(kViewIconColour, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    for (qreal y : {4.0, 8.0, 12.0}) p.drawLine(QPointF(2.5, y), QPointF(13.5, y));
  });
}

QIcon tilesViewIcon() {
  return paintedIcon(16, [](QPainter& p) {
    p.setPen(QPen(kViewIconColour, 1.4));
    p.setBrush(Qt::NoBrush);
    // Two squares of 4.5 with a gap of 2 reach from 2.5 to 13.5, which leaves the same margin of
    // 2.5 on each side of the 16 pixels.
    for (const QPointF corner :
         {QPointF(2.5, 2.5), QPointF(2.5, 9.0), QPointF(9.0, 2.5), QPointF(9.0, 9.0)}) {
      p.drawRoundedRect(QRectF(corner, QSizeF(4.5, 4.5)), 1.2, 1.2);
    }
  });
}

const QSize kTileSize(132, 84);
constexpr int kTilePadding = 12;

// A tile's two lines, each cut at its end to the tile's inner width so that
// the "▶" and the start of the label always show.
QString tileText(const QFontMetrics& metrics, const QString& label, const QString& name) {
  // The last 2 is the tile's one-pixel border on the left and right: 132 - 24 - 2 leaves 106
  // pixels for text. Change it together with the padding and border in the tile's style sheet.
  const int width = kTileSize.width() - 2 * kTilePadding - 2;
  return metrics.elidedText(QStringLiteral("\u25b6  ") + label, Qt::ElideRight, width) +
         QLatin1Char('\n') + metrics.elidedText(name, Qt::ElideRight, width);
}

// The button has no parent here; the layout it is added to gives it one.
QPushButton* viewButton(const QString& text, const QIcon& icon) {
  auto* button = new QPushButton(text);
  button->setObjectName(QStringLiteral("stepBtn"));
  button->setCursor(Qt::PointingHandCursor);
  button->setIconSize(QSize(15, 15));
  button->setIcon(icon);
  return button;
}

}  // namespace

// The page answers its own detailsRequested and unfavoriteRequested signals, so the menu only has
// to emit them; runRequested is not handled here. The constructor builds an empty shelf, and the
// buttons appear with the first refreshFavorites.
FavoritesPage::FavoritesPage(const ClientContext& ctx_, QWidget* parent)
    : Page(parent), ctx(ctx_) {
  connect(this, &FavoritesPage::detailsRequested, this, &FavoritesPage::showLaunchSettingsDialog);
  connect(this, &FavoritesPage::unfavoriteRequested, this,
          [this](const QJsonObject& subscription, const QJsonObject& target) {
            setLaunchTargetFavorite(subscription, target, false);
          });
  auto* pageBox = new QVBoxLayout(this);
  pageBox->setContentsMargins(0, 0, 0, 0);
  pageBox->setSpacing(0);
  // refreshFavorites picks the stack's pages by number: the shelf must be added first (0) and the
  // empty-state page second (1).
  favoritesStack = new QStackedWidget;
  pageBox->addWidget(favoritesStack, 1);

  auto* shelf = new QWidget;
  auto* shelfBox = new QVBoxLayout(shelf);
  shelfBox->setContentsMargins(0, 0, 0, 0);
  shelfBox->setSpacing(0);
  auto* header = new QWidget;
  header->setFixedHeight(48);
  auto* headerBox = new QHBoxLayout(header);
  headerBox->setContentsMargins(28, 0, 20, 0);
  auto* title = new QLabel(QStringLiteral("Favorites"));
  title->setObjectName(QStringLiteral("pageTitle"));
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;"));
  headerBox->addWidget(title);
  headerBox->addStretch();
  // The text of these two buttons is also their key: styleFavoritesViewButtons compares it with
  // the view's name, so a renamed button would no longer be marked as active.
  favoritesListButton = viewButton(QStringLiteral("List"), listViewIcon());
  favoritesTilesButton = viewButton(QStringLiteral("Tiles"), tilesViewIcon());
  connect(favoritesListButton, &QPushButton::clicked, this,
          [this] { setFavoritesView(QStringLiteral("list")); });
  connect(favoritesTilesButton, &QPushButton::clicked, this,
          [this] { setFavoritesView(QStringLiteral("tiles")); });
  headerBox->addWidget(favoritesListButton);
  headerBox->addWidget(favoritesTilesButton);
  shelfBox->addWidget(header);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  favoritesContent = new QWidget;
  favoritesLayout = new QVBoxLayout(favoritesContent);
  favoritesLayout->setContentsMargins(28, 8, 28, 26);
  favoritesLayout->setSpacing(8);
  favoritesLayout->addStretch();
  scroll->setWidget(favoritesContent);
  shelfBox->addWidget(scroll, 1);
  favoritesStack->addWidget(shelf);

  favoritesStack->addWidget(emptyStatePage(
      QStringLiteral("No favorites yet"),
      QStringLiteral("This is your Run shelf. Star a launch target in <b>Subscriptions \u2192 "
                     "Configure launch\u2026</b> and it appears here \u2014 one click to run it, "
                     "across every channel you follow."),
      nullptr));

  // The stored text is taken as it is. Anything other than "tiles" is laid out as a list, but the
  // List button is marked only when the text says "list".
  favoritesView =
      QSettings().value(QStringLiteral("ui/favorites_view"), QStringLiteral("list")).toString();
  styleFavoritesViewButtons();
}

// Walks the subscriptions in config order and their effective targets in turn, which is also the
// order of the buttons. Each result pairs a target with its whole subscription, because the later
// edit finds the stored record through the subscription's name.
QList<FavoritesPage::FavoriteTarget> FavoritesPage::favoriteTargets() const {
  QList<FavoriteTarget> favorites;
  for (const quillbeck::Subscription& sub : ctx.config->read().subscriptions) {
    const QJsonObject subscription = quillbeck::subscriptionJson(sub);
    for (const QJsonValue& t : quillbeck::effectiveLaunchTargets(subscription)) {
      const QJsonObject target = t.toObject();
      // A target without the key, or with a value that is not a boolean, counts as not starred.
      if (target.value(QStringLiteral("favorite")).toBool()) {
        favorites.append({subscription, target});
      }
    }
  }
  return favorites;
}

// Rebuilds the shelf from nothing: empties the layout, reads the config again, then makes one
// button for each favourite. The old buttons are not reused, so nothing may keep a pointer to one
// across this call.
void FavoritesPage::refreshFavorites() {
  if (!favoritesLayout) return;
  // takeAt hands the layout item over, so it is deleted here, while its widget needs a deletion of
  // its own. The closing stretch is neither widget nor layout and goes with its item.
  while (QLayoutItem* item = favoritesLayout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Deletion has to wait: "Remove from Favorites" leads here while the button's own
      // context-menu signal is still being delivered. In the tiles view the one widget found is
      // the host, which takes its tiles with it.
      widget->deleteLater();
    } else if (QLayout* child = item->layout()) {
      clearLayout(child);
    }
    delete item;
  }
  const QList<FavoriteTarget> favorites = favoriteTargets();
  if (favorites.isEmpty()) {
    favoritesStack->setCurrentIndex(1);
    return;
  }
  favoritesStack->setCurrentIndex(0);
  const bool tiles = favoritesView == QLatin1String("tiles");
  QWidget* tileHost = nullptr;
  FlowLayout* flow = nullptr;
  if (tiles) {
    tileHost = new QWidget;
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The number of tile rows depends on the width, so the host must report height for width;
    // otherwise the vertical layout could not give wrapped rows the height they need.
    policy.setHeightForWidth(true);
    tileHost->setSizePolicy(policy);
    flow = new FlowLayout(tileHost, 12);
    flow->setContentsMargins(0, 0, 0, 0);
  }
  for (const FavoriteTarget& favorite : favorites) {
    const QString label = favorite.target.value(QStringLiteral("label")).toString();
    const QString name = favorite.subscription.value(QStringLiteral("name")).toString();
    auto* button = new QPushButton;
    if (tiles) {
      button->setFixedSize(kTileSize);
      button->setStyleSheet(
          QStringLiteral(
              "QPushButton{text-align:center;padding:%1px;border:1px solid "
              "rgba(159,216,232,0.14);border-radius:10px;}QPushButton:hover{border-color:#35b6d4;"
              "background:rgba(53,182,212,0.10);}")
              .arg(kTilePadding));
      // The style sheet's font and metrics apply once the button is polished. Without this call
      // the text could be measured with another font and cut at the wrong place.
      button->ensurePolished();
      button->setText(tileText(button->fontMetrics(), label, name));
    } else {
      // The two-argument form of arg fills both places in one pass, so a label that itself
      // contains "%2" stays intact.
      button->setText(QStringLiteral("\u25b6  %1   \u2014   %2").arg(label, name));
      button->setStyleSheet(QStringLiteral(
          "QPushButton{text-align:left;padding:10px 16px;border:1px solid "
          "rgba(159,216,232,0.14);border-radius:8px;}QPushButton:hover{border-color:#35b6d4;}"));
    }
    button->setCursor(Qt::PointingHandCursor);
    // A tile may cut its lines; its tool tip names the target in full.
    const QString whole = tiles ? QStringLiteral("%1 \u2014 %2\n").arg(label, name) : QString();
    button->setToolTip(whole + launchCommandLine(favorite.target) +
                       QStringLiteral("\n\nRight-click to edit or remove."));
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    // The lambda keeps its own copy of the favourite. A click therefore runs the target as it was
    // when the shelf was built, until the next refresh replaces the button.
    connect(button, &QPushButton::clicked, this,
            [this, favorite] { emit runRequested(favorite.subscription, favorite.target); });
    connect(button, &QPushButton::customContextMenuRequested, this,
            [this, button, favorite](const QPoint& position) {
              showFavoriteMenu(button, favorite.subscription, favorite.target, position);
            });
    if (tiles) {
      flow->addWidget(button);
    } else {
      favoritesLayout->addWidget(button);
    }
  }
  if (tileHost) favoritesLayout->addWidget(tileHost);
  // The stretch takes the spare height, so a few buttons stay at the top instead of spreading over
  // the page.
  favoritesLayout->addStretch();
}

// Choosing the current view again does nothing, which spares a rebuild. Otherwise the field is set
// first, because both the button styling and the refresh read it.
void FavoritesPage::setFavoritesView(const QString& view) {
  if (view == favoritesView) return;
  favoritesView = view;
  QSettings().setValue(QStringLiteral("ui/favorites_view"), view);
  styleFavoritesViewButtons();
  refreshFavorites();
}

void FavoritesPage::styleFavoritesViewButtons() {
  for (QPushButton* button : {favoritesListButton, favoritesTilesButton}) {
    if (!button) continue;
    // The comparison ignores case, so the text "List" matches the view "list".
    button->setProperty("active", button->text().compare(favoritesView, Qt::CaseInsensitive) == 0);
    // Style rules that select on a dynamic property are not applied again when the property
    // changes; unpolishing and polishing makes the style look at it anew.
    button->style()->unpolish(button);
    button->style()->polish(button);
  }
}

// Opens the menu and blocks until it closes. The references may point into the button's own
// connection, which dies with the button, so the actions capture copies of both objects.
void FavoritesPage::showFavoriteMenu(QPushButton* button, const QJsonObject& subscription,
                                     const QJsonObject& target, const QPoint& position) {
  // The shelf may be rebuilt while the menu is open (a channel's targets
  // arrive): the menu belongs to the page, not to the button.
  QMenu menu(this);
  menu.addAction(QStringLiteral("Run"), this,
                 [this, subscription, target] { emit runRequested(subscription, target); });
  // The doubled ampersand shows as one; a single one would mark a shortcut letter.
  menu.addAction(QStringLiteral("Details && edit\u2026"), this,
                 [this, subscription, target] { emit detailsRequested(subscription, target); });
  menu.addSeparator();
  menu.addAction(QStringLiteral("Remove from Favorites"), this,
                 [this, subscription, target] { emit unfavoriteRequested(subscription, target); });
  // The position is relative to the button, so it is turned into a screen position while the
  // button still exists.
  const QPoint at = button->mapToGlobal(position);
  menu.exec(at);
}

// Runs the dialog modally. Only an accepted dialog emits changed(), but the shelf is also
// refreshed after a cancelled one when the target had gone, so that its stale button disappears.
void FavoritesPage::showLaunchSettingsDialog(const QJsonObject& subscription,
                                             const QJsonObject& target) {
  LaunchSettingsDialog dialog(*ctx.config, subscription, target, window());
  if (dialog.exec() == QDialog::Accepted) emit changed();
  if (dialog.result() == QDialog::Accepted || dialog.targetWasGone()) refreshFavorites();
}

// Changes one key of the stored record, found through the subscription's name and a reference made
// from the target, and leaves the rest of the record as it is. The outcome decides what the user
// is told and whether changed() is emitted.
void FavoritesPage::setLaunchTargetFavorite(const QJsonObject& subscription,
                                            const QJsonObject& target, bool on) {
  const TargetEdit edit =
      editStoredTarget(*ctx.config, subscription.value(QStringLiteral("name")).toString(),
                       LaunchTargetRef::of(target),
                       [on](QJsonObject& r) { r.insert(QStringLiteral("favorite"), on); });
  // With no such subscription there is no record to change, and the page is left untouched.
  if (edit.result == TargetEditResult::NoSubscription) return;
  // A target that has gone is left alone and the user is told; the shelf
  // then shows the file as it is.
  if (edit.result == TargetEditResult::TargetGone) {
    QMessageBox::warning(window(), QStringLiteral("Remove from Favorites"),
                         QStringLiteral("This launch target changed elsewhere (for example when "
                                        "the channel's launch targets were updated). It was not "
                                        "removed from Favorites."));
  }
  if (edit.result == TargetEditResult::NotWritten) {
    warnLaunchEditNotWritten(window(), QStringLiteral("Favorites"), edit.error);
  }
  // Listeners hear only of a change that was stored. The refresh runs after a failure too, so the
  // shelf shows what the config holds and not what was asked for.
  if (edit.result == TargetEditResult::Saved) emit changed();
  refreshFavorites();
}
