// The Favorites page: the user's run shelf, one button for every starred
// launch target of every subscription, as a list or as tiles. The page
// reads config.json afresh on each refresh. Running a target is asked of
// the window by a signal; its settings and its star are changed here.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

#include "common/client_context.h"
#include "common/page.h"

class QPoint;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

class FavoritesPage : public Page {
  Q_OBJECT

 public:
  explicit FavoritesPage(const ClientContext& ctx, QWidget* parent = nullptr);

  struct FavoriteTarget {
    QJsonObject subscription;
    QJsonObject target;
  };
  QList<FavoriteTarget> favoriteTargets() const;
  void refreshFavorites();
  // "list" or "tiles"; the choice is kept in the desktop settings.
  void setFavoritesView(const QString& view);
  void styleFavoritesViewButtons();
  void showFavoriteMenu(QPushButton* button, const QJsonObject& subscription,
                        const QJsonObject& target, const QPoint& position);
  QString favoritesViewMode() const { return favoritesView; }
  QStackedWidget* favoritesPages() const { return favoritesStack; }

  // Launch-target settings: "Details & edit…" and the favourite switch of
  // one target. A stored change says changed().
  void showLaunchSettingsDialog(const QJsonObject& subscription, const QJsonObject& target);
  void setLaunchTargetFavorite(const QJsonObject& subscription, const QJsonObject& target, bool on);

  void refresh() override { refreshFavorites(); }

 signals:
  void runRequested(QJsonObject subscription, QJsonObject target);
  void detailsRequested(QJsonObject subscription, QJsonObject target);
  void unfavoriteRequested(QJsonObject subscription, QJsonObject target);

 private:
  ClientContext ctx;
  QStackedWidget* favoritesStack = nullptr;
  QPushButton* favoritesListButton = nullptr;
  QPushButton* favoritesTilesButton = nullptr;
  QWidget* favoritesContent = nullptr;
  QVBoxLayout* favoritesLayout = nullptr;
  QString favoritesView;
};
