// A tab that is one form: a scrolling column the tab fills. The form is
// disabled while the tab shows no server (after clear()) and enabled again
// once the page's server answered (markCurrent()).
#pragma once

#include "admin/admin_tab.h"

class QVBoxLayout;

class FormTab : public AdminTab {
  Q_OBJECT

 public:
  // Disables the form as well.
  void clear() override;

 protected:
  explicit FormTab(AdminPage& page);

  // The column to add the form's rows to.
  QVBoxLayout* formColumn() const { return column; }
  // Puts the widget above the scrolling form, where it stays in sight and
  // enabled whatever the form shows (a status and its Refresh, say).
  void addFixedHeader(QWidget* header);
  void markCurrent() override;

 private:
  QWidget* form = nullptr;
  QVBoxLayout* column = nullptr;
  QVBoxLayout* frame = nullptr;
};
