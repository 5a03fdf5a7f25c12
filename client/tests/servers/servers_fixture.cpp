/*
 * Drives the main window for tests: it gives them a home, cleared settings and desktop handlers of
 * their own, builds the window when first asked for it, and answers the modal dialogs that actions
 * open. A test saves a configuration, opens the Servers page and queues handlers on a ModalDriver
 * before it triggers an action, because the action blocks in its dialog. The driver's timer keeps
 * firing inside that dialog and passes each new modal widget to the next handler. Checks then read
 * the configuration back from disk.
 */
#include "servers_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFormLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <cstdlib>

#include "desktop_testing.h"
#include "quillbeck/config.h"

namespace servertest {

ModalDriver::ModalDriver() {
  unchanged_.start();
  timer_ = startTimer(10);
}

ModalDriver::~ModalDriver() { killTimer(timer_); }

ModalDriver& ModalDriver::then(std::function<void(QWidget*)> handler) {
  handlers_.push_back(std::move(handler));
  return *this;
}

void ModalDriver::poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // A box that only shows a wait (a join asking its server) needs no answer.
  if (qobject_cast<QProgressDialog*>(modal)) return;
  // The clock starts over whenever another widget becomes the active modal one, so the 30 seconds
  // count for one dialog and not for the whole test.
  if (modal != lastModal_) {
    lastModal_ = modal;
    unchanged_.start();
  }
  // A dialog that nobody answers would hold the test until its time limit.
  if (modal && handlers_.empty() && unchanged_.elapsed() > 30000) {
    ADD_FAILURE() << "unanswered dialog: " << boxText(modal).toStdString();
    modal->close();
    return;
  }
  if (!modal || handlers_.empty()) return;
  // A QPointer turns null when its widget is deleted, so a later dialog at the same address does
  // not count as handled.
  for (const QPointer<QWidget>& done : handled_) {
    if (done == modal) return;
  }
  handled_.append(modal);
  if (qobject_cast<QMessageBox*>(modal)) seen << boxText(modal);
  // The handler runs from an event of its own, so that this timer keeps
  // polling while the handler waits in a nested dialog.
  QTimer::singleShot(0, this,
                     [handler = std::move(handlers_.front()), widget = QPointer<QWidget>(modal)] {
                       // The widget may be gone by the time this event runs; the handler is then
                       // skipped although it has left the queue.
                       if (widget) handler(widget);
                     });
  // pending() drops here, when the handler is scheduled, not when it has finished.
  handlers_.pop_front();
}

// A dialog that is no message box gives its title and an empty text, as in "Set token|"; null
// gives an empty string.
QString boxText(QWidget* widget) {
  auto* box = qobject_cast<QMessageBox*>(widget);
  if (!box) return widget ? widget->windowTitle() + "|" : QString();
  return box->windowTitle() + "|" + box->text();
}

QPushButton* buttonNamed(QWidget* parent, const QString& text) {
  // Rebuilt pages leave their old widgets until the deferred deletes run.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (QPushButton* b : parent->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

QAction* actionNamed(QWidget* parent, const QString& text) {
  for (QAction* a : parent->findChildren<QAction*>()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

QStringList labelTexts(QWidget* parent) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList out;
  for (QLabel* label : parent->findChildren<QLabel*>()) out << label->text();
  return out;
}

std::function<void(QWidget*)> pressButton(const QString& text) {
  return [text](QWidget* w) {
    if (QPushButton* b = buttonNamed(w, text)) {
      b->click();
    } else {
      // Closing the widget ends its wait, so the test fails here instead of waiting for an answer.
      ADD_FAILURE() << "no button " << text.toStdString() << " in " << boxText(w).toStdString();
      w->close();
    }
  };
}

std::function<void(QWidget*)> fill(const std::map<QString, QString>& fields,
                                   const QString& button) {
  return [fields, button](QWidget* w) {
    // A std::map goes by key order, so fields are filled by name, not in the order the test lists
    // them.
    for (const auto& [name, value] : fields) {
      QLineEdit* edit = w->findChild<QLineEdit*>(name);
      if (!edit) {
        // A row label of the dialog's form.
        for (QFormLayout* form : w->findChildren<QFormLayout*>()) {
          for (int row = 0; row < form->rowCount(); ++row) {
            auto* label = form->itemAt(row, QFormLayout::LabelRole);
            auto* field = form->itemAt(row, QFormLayout::FieldRole);
            if (label && field && qobject_cast<QLabel*>(label->widget()) &&
                static_cast<QLabel*>(label->widget())->text() == name) {
              edit = qobject_cast<QLineEdit*>(field->widget());
            }
          }
        }
      }
      if (!edit) {
        ADD_FAILURE() << "no field " << name.toStdString();
        continue;
      }
      edit->setText(value);
    }
    pressButton(button)(w);
  };
}

void ServersTest::SetUp() {
  QSettings().clear();
  const char* home = std::getenv("HOME");
  // Copied at once, since the pointer from getenv may not survive the setenv that follows.
  oldHome_ = home ? home : "";
  ::setenv("HOME", home_.str().c_str(), 1);
  for (const char* scheme : {"http", "https", "file"}) {
    QDesktopServices::setUrlHandler(scheme, &desktop_, "open");
  }
}

void ServersTest::TearDown() {
  // The window goes first, while the handlers and the temporary home it was built with are still
  // in place.
  window_.reset();
  for (const char* scheme : {"http", "https", "file"}) QDesktopServices::unsetUrlHandler(scheme);
  QSettings().clear();
  ::setenv("HOME", oldHome_.c_str(), 1);
}

MainWindow& ServersTest::window() {
  if (!window_) window_ = std::make_unique<MainWindow>(&scheduler_, &reconciler_);
  return *window_;
}

void ServersTest::writeConfig(const QJsonObject& config) {
  // A failed assertion returns from this method alone; the calling test goes on.
  ASSERT_TRUE(quillbeck::saveConfig(config));
}

QJsonObject ServersTest::config() const { return quillbeck::loadConfig(); }

// Builds a path; the folder itself is not created.
QString ServersTest::root(const QString& leaf) const {
  return QString::fromStdString(home_.str()) + "/" + leaf;
}

QListWidget* ServersTest::serverList() { return window().findChild<QListWidget*>("serverList"); }
QListWidget* ServersTest::channelList() { return window().findChild<QListWidget*>("channelList"); }
QStackedWidget* ServersTest::stack(const char* name) {
  return window().findChild<QStackedWidget*>(name);
}
QWidget* ServersTest::serverPanel() { return stack("serversDetailStack")->widget(0); }
QLabel* ServersTest::versionLabel() { return current<QLabel>("serverVersion"); }

void ServersTest::flushDeletes() {
  // Rebuilt panels leave their old widgets until the deferred deletes run.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void ServersTest::openServers(const QString& url) {
  window().navigation()->setCurrentRow(3);
  serversPage().selectServer(url);
}

bool ServersTest::waitFor(const std::function<bool()>& predicate, int timeoutMs) {
  return qbdesktop::waitFor(predicate, timeoutMs);
}

}  // namespace servertest
