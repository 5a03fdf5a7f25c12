// The two application-wide style sheets. Each holds the placeholders
// %CHECKMARK% and %CARET% once; applyTheme replaces them with the paths of the
// painted images.
#include "ui/theme.h"

// The dark look, and the fallback: themeStyleSheet picks it for every name other than exactly
// "light". Rule order matters, because Qt lets the later of two equally specific rules win. So
// :pressed follows :hover to show while the pointer is still over the button, and the transparent
// background of QLabel, QCheckBox and QRadioButton must stay below the QWidget rule, or they would
// paint its solid colour. The checked radio dot is a gradient that jumps to white between stops
// 0.5 and 0.51, so it fills half the radius. The 15 and 12 pixel image boxes match the sizes
// ThemeImages paints.
const char* const kDarkStyleSheet = R"QSS(* { font-family: "Segoe UI", sans-serif; }
QMainWindow, QWidget { background: #0a1020; color: #dce7f5; }
QListWidget { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #0b1424, stop:1 #060a14); border: none; padding-top: 10px; font-size: 14px; outline: none; }
QListWidget::item { color: #8fa3bf; padding: 12px 18px; border-left: 3px solid transparent; }
QListWidget::item:hover { color: #dce7f5; background: rgba(159,216,232,0.05); }
QListWidget::item:selected { color: #c9eef8; background: rgba(53,182,212,0.12); border-left: 3px solid #35b6d4; }
QToolBar { background: transparent; border: none; padding: 8px; spacing: 6px; }
QToolBar::separator { width: 1px; background: rgba(159,216,232,0.12); margin: 4px 10px; }
QToolButton { color: #dce7f5; background: rgba(159,216,232,0.05); border: 1px solid rgba(159,216,232,0.14); border-radius: 8px; padding: 7px 14px; }
QToolButton:hover { background: rgba(53,182,212,0.10); border-color: #35b6d4; }
QToolButton:pressed { background: rgba(53,182,212,0.22); }
QToolButton:disabled { color: #55627a; border-color: rgba(159,216,232,0.06); }
QFileDialog QToolButton { padding: 2px; }
QPushButton { color: #dce7f5; background: rgba(159,216,232,0.06); border: 1px solid rgba(159,216,232,0.16); border-radius: 8px; padding: 7px 14px; }
QPushButton:hover { background: rgba(53,182,212,0.12); border-color: #35b6d4; }
QPushButton:pressed { background: rgba(53,182,212,0.22); }
QPushButton:disabled { color: #55627a; border-color: rgba(159,216,232,0.06); }
QTableView, QTableWidget { color: #dce7f5; background: #0b1322; alternate-background-color: #0d1728; border: 1px solid rgba(159,216,232,0.10); border-radius: 10px; gridline-color: rgba(159,216,232,0.06); }
QTableView::item { padding: 6px 8px; }
QTableView::item:selected { color: #eaf7fb; background: rgba(53,182,212,0.18); }
QHeaderView::section { color: #9fd8e8; background: #101a30; border: none; padding: 8px; font-weight: 600; }
QTableCornerButton::section { background: #101a30; border: none; }
QStatusBar { color: #8fa3bf; background: #0a1020; border-top: 1px solid rgba(159,216,232,0.08); }
QLabel { color: #8fa3bf; }
QLabel#brandName { color: #dce7f5; font-weight: 700; font-size: 15px; }
QLabel#pageTitle { color: #dce7f5; font-weight: 700; font-size: 20px; }
QLabel#emptyStateTitle { color: #dce7f5; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(159,216,232,0.18); border-radius: 5px; min-height: 30px; }
QScrollBar::handle:horizontal { background: rgba(159,216,232,0.18); border-radius: 5px; min-width: 30px; }
QScrollBar::handle:hover { background: rgba(53,182,212,0.45); }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QLineEdit { color: #dce7f5; background: #0b1322; border: 1px solid rgba(159,216,232,0.16); border-radius: 6px; padding: 6px 9px; selection-background-color: rgba(53,182,212,0.4); }
QLineEdit:focus { border-color: #35b6d4; }
QLineEdit:read-only { color: #7f93af; background: #0c1424; }
QLineEdit:disabled { color: #55627a; background: #0a1020; border-color: rgba(159,216,232,0.06); }
QComboBox { color: #dce7f5; background: #0b1322; border: 1px solid rgba(159,216,232,0.16); border-radius: 6px; padding: 6px 9px; }
QComboBox:hover, QComboBox:focus { border-color: #35b6d4; }
QComboBox:disabled { color: #55627a; background: #0a1020; border-color: rgba(159,216,232,0.06); }
QComboBox::drop-down { width: 22px; border: none; }
QComboBox::down-arrow { image: url(%CARET%); width: 12px; height: 12px; }
QComboBox QAbstractItemView { color: #dce7f5; background: #0f1a30; border: 1px solid rgba(159,216,232,0.16); border-radius: 6px; padding: 4px; outline: none; }
QComboBox QAbstractItemView::item { padding: 5px 8px; }
QComboBox QAbstractItemView::item:selected { color: #eaf7fb; background: rgba(53,182,212,0.18); }
QMenu { color: #dce7f5; background: #0f1a30; border: 1px solid rgba(159,216,232,0.16); border-radius: 8px; padding: 4px; }
QMenu::item { padding: 6px 16px; border-radius: 5px; }
QMenu::item:selected { color: #eaf7fb; background: rgba(53,182,212,0.16); }
QMenu::item:disabled { color: #55627a; }
QMenu::separator { height: 1px; background: rgba(159,216,232,0.10); margin: 4px 8px; }
QCheckBox, QRadioButton { color: #dce7f5; spacing: 8px; }
QCheckBox::indicator, QListView::indicator { width: 15px; height: 15px; border-radius: 4px; border: 1px solid rgba(159,216,232,0.35); background: #0b1322; }
QCheckBox::indicator:hover, QListView::indicator:hover { border-color: #35b6d4; }
QCheckBox::indicator:checked, QListView::indicator:checked { border-color: #35b6d4; image: url(%CHECKMARK%); }
QRadioButton::indicator { width: 15px; height: 15px; border-radius: 8px; border: 1px solid rgba(159,216,232,0.35); background: white; }
QRadioButton::indicator:checked { border-color: #35b6d4; background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 #1F4E5F, stop:0.5 #1F4E5F, stop:0.51 white, stop:1 white); }
QLabel, QCheckBox, QRadioButton { background: transparent; }
QWidget#listColumn { background: #060a14; }
QPushButton#stepBtn { color: #35b6d4; background: transparent; border: none; padding: 3px 8px; font-size: 15px; }
QPushButton#stepBtn:hover { color: #c9eef8; }
QPushButton#stepBtn:disabled { color: #5b6b83; }
QPushButton#stepBtn[active="true"] { color: #dce7f5; font-weight: 700; }
QLabel#dlgHint { color: #c3d0e2; }
QMessageBox, QDialog { background: #0f1a30; }
)QSS";

// The light look, with the same selectors in the same order as the dark sheet; mainly the colours
// differ. applyTheme sets one sheet in place of the other, so a rule added to only one of them
// disappears when the theme switches. Both share the same painted tick and caret, whose colours
// are fixed in ThemeImages, so the backgrounds behind them must suit those colours. Rules with #
// match a widget's objectName, as buildFrame sets for brandName, and stop applying if that name
// changes. [active="true"] reads a property; changing it on a styled button needs the style
// applied again before the look follows.
const char* const kLightStyleSheet = R"QSS(* { font-family: "Segoe UI", sans-serif; }
QMainWindow, QWidget { background: #eef2f8; color: #1a2942; }
QListWidget { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e6edf7, stop:1 #dae3f0); border: none; padding-top: 10px; font-size: 14px; outline: none; }
QListWidget::item { color: #55627a; padding: 12px 18px; border-left: 3px solid transparent; }
QListWidget::item:hover { color: #1a2942; background: rgba(31,78,95,0.06); }
QListWidget::item:selected { color: #14507a; background: rgba(53,182,212,0.15); border-left: 3px solid #1F4E5F; }
QToolBar { background: transparent; border: none; padding: 8px; spacing: 6px; }
QToolBar::separator { width: 1px; background: rgba(31,78,95,0.12); margin: 4px 10px; }
QToolButton { color: #1a2942; background: #ffffff; border: 1px solid rgba(31,78,95,0.14); border-radius: 8px; padding: 7px 14px; }
QToolButton:hover { background: rgba(53,182,212,0.10); border-color: #35b6d4; }
QToolButton:pressed { background: rgba(53,182,212,0.22); }
QToolButton:disabled { color: #a8b3c5; border-color: rgba(31,78,95,0.06); }
QFileDialog QToolButton { padding: 2px; }
QPushButton { color: #1a2942; background: #ffffff; border: 1px solid rgba(31,78,95,0.16); border-radius: 8px; padding: 7px 14px; }
QPushButton:hover { background: rgba(53,182,212,0.12); border-color: #35b6d4; }
QPushButton:pressed { background: rgba(53,182,212,0.22); }
QPushButton:disabled { color: #a8b3c5; border-color: rgba(31,78,95,0.06); }
QTableView, QTableWidget { color: #1a2942; background: #ffffff; alternate-background-color: #f5f8fc; border: 1px solid rgba(31,78,95,0.10); border-radius: 10px; gridline-color: rgba(31,78,95,0.06); }
QTableView::item { padding: 6px 8px; }
QTableView::item:selected { color: #0b2233; background: rgba(53,182,212,0.18); }
QHeaderView::section { color: #1F4E5F; background: #e6edf7; border: none; padding: 8px; font-weight: 600; }
QTableCornerButton::section { background: #e6edf7; border: none; }
QStatusBar { color: #55627a; background: #eef2f8; border-top: 1px solid rgba(31,78,95,0.08); }
QLabel { color: #55627a; }
QLabel#brandName { color: #14324a; font-weight: 700; font-size: 15px; }
QLabel#pageTitle { color: #14324a; font-weight: 700; font-size: 20px; }
QLabel#emptyStateTitle { color: #14324a; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(31,78,95,0.18); border-radius: 5px; min-height: 30px; }
QScrollBar::handle:horizontal { background: rgba(31,78,95,0.18); border-radius: 5px; min-width: 30px; }
QScrollBar::handle:hover { background: rgba(53,182,212,0.55); }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QLineEdit { color: #1a2942; background: #ffffff; border: 1px solid rgba(31,78,95,0.16); border-radius: 6px; padding: 6px 9px; selection-background-color: rgba(53,182,212,0.4); }
QLineEdit:focus { border-color: #35b6d4; }
QLineEdit:read-only { color: #6a778c; background: #eef2f8; }
QLineEdit:disabled { color: #a8b3c5; background: #e6edf7; border-color: rgba(31,78,95,0.06); }
QComboBox { color: #1a2942; background: #ffffff; border: 1px solid rgba(31,78,95,0.16); border-radius: 6px; padding: 6px 9px; }
QComboBox:hover, QComboBox:focus { border-color: #35b6d4; }
QComboBox:disabled { color: #a8b3c5; background: #e6edf7; border-color: rgba(31,78,95,0.06); }
QComboBox::drop-down { width: 22px; border: none; }
QComboBox::down-arrow { image: url(%CARET%); width: 12px; height: 12px; }
QComboBox QAbstractItemView { color: #1a2942; background: #ffffff; border: 1px solid rgba(31,78,95,0.16); border-radius: 6px; padding: 4px; outline: none; }
QComboBox QAbstractItemView::item { padding: 5px 8px; }
QComboBox QAbstractItemView::item:selected { color: #0b2233; background: rgba(53,182,212,0.18); }
QMenu { color: #1a2942; background: #ffffff; border: 1px solid rgba(31,78,95,0.16); border-radius: 8px; padding: 4px; }
QMenu::item { padding: 6px 16px; border-radius: 5px; }
QMenu::item:selected { color: #0b2233; background: rgba(53,182,212,0.16); }
QMenu::item:disabled { color: #98a4b7; }
QMenu::separator { height: 1px; background: rgba(31,78,95,0.10); margin: 4px 8px; }
QCheckBox, QRadioButton { color: #1a2942; spacing: 8px; }
QCheckBox::indicator, QListView::indicator { width: 15px; height: 15px; border-radius: 4px; border: 1px solid rgba(31,78,95,0.35); background: #ffffff; }
QCheckBox::indicator:hover, QListView::indicator:hover { border-color: #35b6d4; }
QCheckBox::indicator:checked, QListView::indicator:checked { border-color: #35b6d4; image: url(%CHECKMARK%); }
QRadioButton::indicator { width: 15px; height: 15px; border-radius: 8px; border: 1px solid rgba(31,78,95,0.35); background: white; }
QRadioButton::indicator:checked { border-color: #35b6d4; background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 #1F4E5F, stop:0.5 #1F4E5F, stop:0.51 white, stop:1 white); }
QLabel, QCheckBox, QRadioButton { background: transparent; }
QWidget#listColumn { background: #dae3f0; }
QPushButton#stepBtn { color: #14658a; background: transparent; border: none; padding: 3px 8px; font-size: 15px; }
QPushButton#stepBtn:hover { color: #14507a; }
QPushButton#stepBtn:disabled { color: #a8b3c5; }
QPushButton#stepBtn[active="true"] { color: #1a2942; font-weight: 700; }
QLabel#dlgHint { color: #55627a; }
QMessageBox, QDialog { background: #ffffff; }
)QSS";
