#include "admin/form_tab.h"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

FormTab::FormTab(AdminPage& page_) : AdminTab(page_) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll);
  form = new QWidget;
  column = new QVBoxLayout(form);
  column->setContentsMargins(24, 16, 24, 22);
  column->setSpacing(12);
  scroll->setWidget(form);
}

void FormTab::clear() {
  AdminTab::clear();
  form->setEnabled(false);
}

void FormTab::markCurrent() {
  AdminTab::markCurrent();
  form->setEnabled(true);
}
