// The test programs of the client core run with a QCoreApplication, whose
// event loop the objects under test need.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quillbeck-client-core-test"));
  return RUN_ALL_TESTS();
}
