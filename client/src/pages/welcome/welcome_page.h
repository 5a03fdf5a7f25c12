// The Welcome page: what Quillbeck does, the ways to get going, and the
// client's own update channels on the public build server. Joining, setting
// up a local server and opening the demo environment are asked of the
// window by signals.
#pragma once

#include <QString>
#include <QWidget>

#include "common/client_context.h"
#include "common/page.h"

class QLabel;
class QPushButton;
class QScrollArea;

class WelcomePage : public Page {
  Q_OBJECT

 public:
  explicit WelcomePage(const ClientContext& ctx, QWidget* parent = nullptr);

  // The follow buttons say whether their channel is followed already.
  void updateFollowButtons();
  // Follows the client's own channel (dropping the other one), or finds the
  // subscription that follows it; either way subscriptionChosen follows.
  void followPublicChannel(const QString& channel);
  // The banner that offers a newer client: the offered version, this one and
  // the download page.
  void showUpdateBanner(const QString& version, const QString& local, const QString& download);

  QPushButton* followLatestButton = nullptr;
  QPushButton* followStableButton = nullptr;
  QLabel* updateBanner = nullptr;

 signals:
  void joinRequested();
  void localServerSetupRequested();
  void fennickRequested();
  // A subscription to show on the Subscriptions page.
  void subscriptionChosen(QString name);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Scrolls the shown banner into view while the page follows it.
  void revealBanner();

  ClientContext ctx;
  QScrollArea* scroll = nullptr;
  bool followBanner = false;  // from the banner's showing until the user scrolls
};
