// Screenshots of the Storage tab under Xvfb: the tab with a connected bucket
// and backups that hold two snapshots, and the Cloudflare R2 set-up wizard's
// form (after the token check) and result pages, saved under <build>/screens.
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <filesystem>

#include "admin_shots.h"
#include "cloudflare_standin.h"
#include "quillbeck/cloudflare_api.h"
#include "scoped_env.h"
#include "storage_fixture.h"
#include "ui/theme.h"

namespace qbadmin {
namespace {

class StorageScreens : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    applyTheme(QStringLiteral("dark"), images_);
  }
  // Runs one backup on the server and waits until it has finished.
  void backUp() {
    ASSERT_EQ(team_.call("POST", "/api/backup").status, 202);
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          const QJsonObject list = serverJson("/api/backups");
          return !list.value("running").toBool() && list.value("last").isObject();
        },
        90000));
  }
  ThemeImages images_;
};

TEST_F(StorageScreens, StorageTabAndR2Wizard) {
  connectBuildBucket();
  ASSERT_EQ(team_.call("POST", "/api/backup/init", R"({"mode":"shared"})").status, 200);
  ASSERT_EQ(team_.call("PUT", "/api/backup/config", R"({"daily_at":"03:30","keep":14})").status,
            200);
  backUp();
  qbdesktop::waitFor([] { return false; }, 1100);  // the next snapshot gets the next second
  backUp();

  auto window = adminWindow(kStorageTab);
  window->resize(1100, 700);
  window->show();
  window->navigation()->setCurrentRow(4);
  clickAdminTab(*window, kStorageTab);
  ASSERT_EQ(storageControl<QListWidget>(*window, "backupSnapshots")->count(), 2);
  shoot(window.get(), "admin-storage.png");

  qbclient::CloudflareStandIn cf({"cf-screens-token-1b2c", moto_.endpoint});
  qbclient::ScopedEnv api(quillbeck::kCloudflareApiEnv, cf.apiBase());
  qbclient::ScopedEnv endpoint(quillbeck::kR2EndpointEnv, moto_.endpoint);
  onModal([&](QWidget* wizard) {
    auto* token = wizard->findChild<QLineEdit*>("r2Token");
    auto* check = wizard->findChild<QPushButton*>("r2TokenCheck");
    auto* pages = wizard->findChild<QStackedWidget*>("i7Pages");
    ASSERT_TRUE(token && check && pages);
    token->setText(q(cf.apiToken()));
    check->click();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return check->isEnabled(); }, 60000));
    shoot(wizard, "admin-r2-wizard-form.png");
    ASSERT_TRUE(clickButton(wizard, "Create and connect"));
    ASSERT_TRUE(qbdesktop::waitFor([&] { return pages->currentIndex() == 2; }, 120000));
    shoot(wizard, "admin-r2-wizard-result.png");
    EXPECT_TRUE(clickButton(wizard, "Close"));
  });
  storageControl<QPushButton>(*window, "storageSetupR2")->click();
  ASSERT_TRUE(settle());
  for (const char* name :
       {"admin-storage.png", "admin-r2-wizard-form.png", "admin-r2-wizard-result.png"})
    EXPECT_TRUE(std::filesystem::exists(shotPath(name))) << name;
}

}  // namespace
}  // namespace qbadmin
