// The Cloudflare R2 set-up wizard's records and pieces: the token check run
// on the thread pool, what a set-up run hands back, the widgets one wizard
// works on, and the local bucket name check.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>

#include "quillbeck/cloudflare_api.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QWidget;

// The token check's answer.
struct R2Checked {
  bool ok = false;  // the token sees exactly one account
  QString error;
  QString accountId;
  QString accountName;
  QStringList buckets;   // in the chosen jurisdiction; empty when unlisted
  QString jurisdiction;  // the one the buckets were listed in
};

// What one set-up run hands back.
struct R2Ran {
  bool ok = false;
  QString error;
  quillbeck::R2SetupResult result;
};

// Looks up the token's one account and its buckets (blocking; pool thread).
R2Checked checkR2Token(const QString& apiToken, const QString& jurisdiction);

// The widgets and shared state of one open wizard; lives as long as it.
struct R2Wizard {
  QDialog* dialog = nullptr;
  QStackedWidget* pages = nullptr;
  QLineEdit* token = nullptr;
  QPushButton* tokenCheck = nullptr;
  QLabel* tokenStatus = nullptr;
  QWidget* details = nullptr;
  QLineEdit* bucket = nullptr;
  QPushButton* bucketCheck = nullptr;
  QLabel* availability = nullptr;
  QComboBox* residency = nullptr;
  QRadioButton* oneKey = nullptr;
  QPlainTextEdit* log = nullptr;
  QLabel* result = nullptr;
  QPlainTextEdit* env = nullptr;
  QPushButton* copy = nullptr;
  QPushButton* ownKeys = nullptr;
  QPushButton* create = nullptr;
  QPushButton* cancel = nullptr;
  // Set by the last successful token check and bucket listing.
  QString accountId;
  QStringList buckets;
  QString bucketsJurisdiction;  // the residency the names were listed in
  // The run is under way: the window cannot be closed.
  bool running = false;
  // "Enter keys I created myself…" was chosen.
  bool enterOwnKeys = false;

  QString jurisdiction() const;
};

// Lists the buckets again when the cached names belong to another residency
// than the selected one (it changed while a listing was under way, when the
// bucket "Check" could not start another).
void relistWhenStale(R2Wizard& w);

// The name check that needs no request: the naming rule, then the cached
// names of the account. Enables "Create and connect" only for a free name.
void showR2BucketAvailability(QLineEdit* bucket, QLabel* availability, const QStringList& names,
                              QPushButton* create);
