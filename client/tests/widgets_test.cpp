// The small shared widgets: the spinner's turning and drawing, the flow
// layout's placement, the note delegate's geometry, the confirmation box and
// the two text and layout helpers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop_testing.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"

namespace {

// The spinner follows its own visibility: showing the host shows the child too, which starts the
// turning, and hiding it stops the step without resetting it.
TEST(BusySpinner, TurnsOnlyWhileShownAndComesRoundAfterTwelveTicks) {
  QWidget host;
  auto* spinner = new BusySpinner(&host);
  EXPECT_EQ(spinner->size(), QSize(26, 26));
  EXPECT_FALSE(spinner->isTurning());  // created, never shown
  host.show();
  ASSERT_TRUE(spinner->isTurning());
  // The wait lets the step leave 0, so the frozen value checked below comes from a spinner that
  // has really turned.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return spinner->step() == 3; }, 5000));
  spinner->hide();
  const int frozen = spinner->step();
  EXPECT_FALSE(spinner->isTurning());
  QTest::qWait(250);
  EXPECT_EQ(spinner->step(), frozen);
  spinner->show();
  // Twelve ticks later the spinner is back where it was.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return spinner->step() == (frozen + 11) % 12; }, 5000));
  // The wait above ended one step short of the frozen one, so reaching it now takes a real tick.
  // Waiting for it straight after show() would succeed at once and prove no round.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return spinner->step() == frozen; }, 5000));
}

TEST(BusySpinner, SpokesFadeFromTheBrightestAndRunFromNearlyHalfTheRadius) {
  // The alphas fall evenly from 240 to 30 over 11 gaps, about 19.09 each, with the fraction cut
  // off: d = 1 gives 220.9, so 220, where rounding would give 221.
  const std::vector<int> expected = {240, 220, 201, 182, 163, 144, 125, 106, 87, 68, 49, 30};
  for (int d = 0; d < 12; ++d) EXPECT_EQ(BusySpinner::spokeAlpha(d), expected[d]) << d;

  BusySpinner spinner;
  QImage image(26, 26, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // DrawChildren leaves out the window background, which would otherwise fill the image and make
  // the empty pixels below opaque.
  spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // Spoke 0 points straight down from the centre (13, 13): from 5.76 to 12 px.
  EXPECT_EQ(qAlpha(image.pixel(13, 13)), 0);
  // This pixel is 3 px below the centre, still inside the gap; the next one, at 9 px, is well
  // within the spoke.
  EXPECT_EQ(qAlpha(image.pixel(13, 16)), 0);
  EXPECT_GT(qAlpha(image.pixel(13, 22)), 150);
  EXPECT_EQ(QColor(image.pixel(13, 22)).rgb() & 0xffffff, QColor(143, 163, 191).rgb() & 0xffffff);
  // The spoke just before step 0 (i = 11, d = 11) is the faintest.
  EXPECT_LT(qAlpha(image.pixel(13 - 4, 13 + 7)), qAlpha(image.pixel(13, 22)));
}

// The fixed size gives a plain widget, which has no size hint of its own, one definite size for
// the layout to work with. The parent owns the widget.
QWidget* fixedWidget(QWidget* parent, int w, int h) {
  auto* widget = new QWidget(parent);
  widget->setFixedSize(w, h);
  return widget;
}

TEST(FlowLayout, WrapsRowsKeepsSizeHintsAndMeasuresHeights) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 12);
  flow->setContentsMargins(0, 0, 0, 0);
  EXPECT_EQ(flow->heightForWidth(100), 0);
  EXPECT_EQ(flow->minimumSize(), QSize(-1, -1));
  EXPECT_EQ(flow->itemAt(0), nullptr);
  EXPECT_EQ(flow->takeAt(-1), nullptr);

  QWidget* a = fixedWidget(&host, 40, 20);
  QWidget* b = fixedWidget(&host, 40, 30);
  QWidget* c = fixedWidget(&host, 40, 25);
  for (QWidget* w : {a, b, c}) flow->addWidget(w);
  EXPECT_EQ(flow->count(), 3);
  EXPECT_EQ(flow->itemAt(3), nullptr);
  EXPECT_EQ(flow->takeAt(3), nullptr);
  EXPECT_TRUE(flow->hasHeightForWidth());
  EXPECT_EQ(flow->expandingDirections(), Qt::Orientations());
  // The minimum is the widest width and the tallest height taken separately, not the size of a row
  // or the sum of the items.
  EXPECT_EQ(flow->minimumSize(), QSize(40, 30));
  EXPECT_EQ(flow->sizeHint(), flow->minimumSize());

  flow->setGeometry(QRect(0, 0, 100, 200));
  EXPECT_EQ(a->geometry(), QRect(0, 0, 40, 20));
  EXPECT_EQ(b->geometry(), QRect(52, 0, 40, 30));
  // Two items and their gap take 40 + 12 + 40 = 92 px, and a third would start at 104, beyond the
  // 100 px width. The new row starts below the tallest item of the first, b with 30 px, plus the
  // spacing.
  EXPECT_EQ(c->geometry(), QRect(0, 30 + 12, 40, 25));
  EXPECT_EQ(flow->heightForWidth(100), 30 + 12 + 25);

  // An item wider than the layout sits alone in its row at full width.
  QWidget* wide = fixedWidget(&host, 300, 10);
  flow->addWidget(wide);
  flow->setGeometry(QRect(5, 7, 100, 200));
  // The rectangle's corner shifts each item. From its top 7, c's row starts 42 px down and is 25
  // px high, and 12 px of spacing follow, so the wide item sits at y = 86.
  EXPECT_EQ(wide->geometry(), QRect(5, 7 + 42 + 25 + 12, 300, 10));
  EXPECT_EQ(a->geometry().topLeft(), QPoint(5, 7));
}

TEST(RightNoteDelegate, NoteEndsLeftOfTheIconsAndOnlyTextNotesAreDrawn) {
  QStandardItemModel model;
  auto* plain = new QStandardItem("row");
  plain->setData(QStringLiteral("a note"), Qt::UserRole + 2);
  auto* icons = new QStandardItem("row");
  icons->setData(makeCrownIcon(), Qt::UserRole + 3);
  icons->setData(makeBlockedIcon(), Qt::UserRole + 5);
  icons->setData(QStringLiteral("note"), Qt::UserRole + 2);
  auto* number = new QStandardItem("row");
  number->setData(42, Qt::UserRole + 2);
  model.appendRow(plain);
  model.appendRow(icons);
  model.appendRow(number);

  const QRect row(0, 0, 300, 30);
  EXPECT_EQ(RightNoteDelegate::noteRect(row, model.index(0, 0)).right() + 1, row.right() - 12);
  // The row's right() is 299, so a note without icons stops before x = 287. The two icons take
  // another 44 px, which moves that edge to 243.
  EXPECT_EQ(RightNoteDelegate::noteRect(row, model.index(1, 0)).right() + 1, row.right() - 56);

  // Paint each row on its own and look at where ink lands.
  RightNoteDelegate delegate;
  // Returns the rightmost column that is no longer white, or -1 when nothing was drawn.
  auto inkRight = [&](int r) {
    QImage image(300, 30, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = row;
    option.text.clear();
    QStandardItem* item = model.item(r);
    const QString saved = item->text();
    // The row's own text is emptied in the model, as it would count as ink too; it is put back
    // after painting.
    item->setText(QString());
    delegate.paint(&painter, option, model.index(r, 0));
    item->setText(saved);
    painter.end();
    int right = -1;
    for (int x = 0; x < 300; ++x) {
      for (int y = 0; y < 30; ++y) {
        if (image.pixel(x, y) != qRgb(255, 255, 255)) right = x;
      }
    }
    return right;
  };
  const int noteRight = inkRight(0);
  EXPECT_GT(noteRight, 200);
  EXPECT_LE(noteRight, row.right() - 12);
  EXPECT_EQ(inkRight(2), -1);  // a number is no note
  const int withIcons = inkRight(1);
  // The limit is 269, far right of 243 where this row's note ends, so only an icon can leave ink
  // there.
  EXPECT_GT(withIcons, row.right() - 12 - 18);  // the rightmost icon
}

using qbdesktop::answerNextBox;

TEST(ConfirmAction, OnlyTheActionButtonConfirms) {
  struct Case {
    const char* what;
    std::function<void(QMessageBox*)> act;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"action button", [](QMessageBox* box) { box->buttons().at(0)->click(); }, true},
      {"Enter takes the default", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); },
       true},
      {"Cancel",
       [](QMessageBox* box) {
         for (QAbstractButton* b : box->buttons()) {
           if (b->text() == "Cancel") b->click();
         }
       },
       false},
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
      {"closed", [](QMessageBox* box) { box->close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString title, text;
    int width = 0;
    QStringList labels;
    // The answer is set up before the call, because confirmAction returns only once its box has
    // been answered. The box is read first and acted on last, since acting closes it.
    answerNextBox([&](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      width = box->sizeHint().width();
      for (QAbstractButton* b : box->buttons()) labels << b->text();
      c.act(box);
    });
    EXPECT_EQ(confirmAction(nullptr, "Remove server", "Remove it?", "Remove"), c.expected);
    EXPECT_EQ(title, "Remove server");
    EXPECT_EQ(text, "Remove it?");
    // The labels stay empty if no box was answered, so this also catches a confirmation that never
    // asked.
    EXPECT_EQ(labels.size(), 2);
    EXPECT_TRUE(labels.contains("Remove") && labels.contains("Cancel"));
    EXPECT_GE(width, 500);
  }
}

TEST(ClearLayout, EmptiesNestedLayoutsAndDeletesWidgetsLater) {
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  // A QPointer turns null when its object is destroyed, which lets the test see the moment of
  // deletion.
  QPointer<QLabel> top = new QLabel("top");
  layout->addWidget(top);
  auto* inner = new QVBoxLayout;
  QPointer<QLabel> nested = new QLabel("nested");
  inner->addWidget(nested);
  layout->addLayout(inner);
  // A stretch is an item with neither widget nor layout, the third kind that clearing has to
  // handle.
  layout->addStretch();
  clearLayout(layout);
  EXPECT_EQ(layout->count(), 0);
  EXPECT_FALSE(top.isNull());  // deleted later, not at once
  // No event loop runs here, so the pending deletions are carried out by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(top.isNull());
  // The host is still alive, so the nested label can only have gone because clearing went down
  // into the inner layout.
  EXPECT_TRUE(nested.isNull());
  clearLayout(nullptr);  // accepted, does nothing
}

TEST(CapitalizeFirst, UpperCasesOnlyTheFirstCharacter) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"", ""},         {"server", "Server"}, {"sERVER x", "SERVER x"}, {"Already", "Already"},
      {"élan", "Élan"}, {"1st", "1st"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalizeFirst(in), out) << qPrintable(in);
}

}  // namespace
