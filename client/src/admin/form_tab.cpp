/*
 * Builds two nested layouts, an outer frame that holds the scroll area and an inner column for the
 * rows, and switches the inner widget on and off with the tab's server state.
 */
#include "admin/form_tab.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

FormTab::FormTab(AdminPage& page_) : AdminTab(page_) {
  frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  frame->addWidget(scroll, 1);
  form = new QWidget;
  column = new QVBoxLayout(form);
  column->setContentsMargins(24, 16, 24, 22);
  column->setSpacing(12);
  scroll->setWidget(form);
}

// The scroll area stays the frame's last item, so a second header lands below the first, not above
// it.
void FormTab::addFixedHeader(QWidget* header) { frame->insertWidget(frame->count() - 1, header); }

void FormTab::clear() {
  AdminTab::clear();
  form->setEnabled(false);
}

void FormTab::markCurrent() {
  AdminTab::markCurrent();
  form->setEnabled(true);
}
