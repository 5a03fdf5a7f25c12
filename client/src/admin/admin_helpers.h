// Free helpers of the admin console: JSON lists, the show-once copy widgets,
// the painted icons of its lists and the sort orders of its records.
#pragma once

#include <QHash>
#include <QIcon>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <functional>

#include "quillbeck/api_records.h"

class QBoxLayout;
class QLabel;
class QObject;
class QToolBar;
class QVBoxLayout;
class QWidget;

// The value as an array of texts; a non-string element gives "", a value
// that is not an array gives an empty list.
QStringList jsonToStringList(const QJsonValue& value);

// Shows a generated text once in a read-only box with a "Copy message" button.
void addCopyableText(QObject* context, QBoxLayout* layout, const QString& text);
// Shows one line with a "Copy" button that copies `copied` (which may differ
// from the shown text).
void addCopyableLine(QObject* context, QBoxLayout* layout, const QString& shown,
                     const QString& copied, bool large);

QIcon makeServiceAccountIcon();
QIcon makeYouIcon();
// The 16 x 16 globe of public channels, and a transparent icon of its size.
QIcon makeGlobeIcon();
QIcon makeBlankIcon16();

// Channels by name, case-insensitive; builds by id, greatest first
// (case-sensitive, by UTF-16 code units).
bool lessByChannel(const quillbeck::ChannelRecord& a, const quillbeck::ChannelRecord& b);
bool greaterByBuild(const quillbeck::BuildRecord& a, const quillbeck::BuildRecord& b);

// The record a tab keeps under `key`; null when it keeps none.
template <typename Record>
const Record* findListed(const QHash<QString, Record>& records, const QString& key) {
  const auto found = records.constFind(key);
  return found == records.constEnd() ? nullptr : &found.value();
}

// Empties a record page: its widgets are hidden at once (they are deleted
// later, and must not show through the rebuilt page meanwhile).
void clearAdminPage(QVBoxLayout* layout);

// A record page's title (object name "pageTitle"), shown as plain text.
QLabel* makeAdminPageTitle(const QString& text);
// A muted plain-text line of a record page.
QLabel* makeAdminFactLine(const QString& text);
// "<b>title</b> — description" with the action link; description is rich
// text (callers escape names in it). The label opens no links itself.
QLabel* makeAdminActionRow(const QString& title, const QString& description, const QString& key,
                           const QString& linkText);
// Adds an action row (makeAdminActionRow) to a record page; its link runs
// `run` with the row's key (scoped to context).
void addAdminActionRow(QVBoxLayout* pageLayout, QObject* context, const QString& title,
                       const QString& description, const QString& key, const QString& linkText,
                       const std::function<void(const QString& key)>& run);
// Adds an action that runs `run` (scoped to context) to a record toolbar.
void addAdminToolbarAction(QToolBar* toolbar, QObject* context, const QString& text, bool enabled,
                           const std::function<void()>& run);
// The link style of the action rows.
QString adminLinkStyle();
// A failure line of a tab's status label: the text escaped, in the error
// colour.
QString adminErrorHtml(const QString& text);
