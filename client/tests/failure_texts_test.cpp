// The desktop client's failure texts where a program or a bundle cannot be
// made: each case shows its own message, and nothing is started or written.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>

#include "launch/launch_testing.h"
#include "local/fennick_bundle.h"
#include "pages/launch/launcher.h"

namespace qblaunch {
namespace {

// Asks a window's launcher to start things that are not programs, and calls the bundle writer
// directly under unusable application versions. Launch failures are read from the message box by a
// handler set up beforehand, bundle failures from the returned error string and the files on disk.
class FailureTexts : public LaunchTest {};

// QFile creates the file without execute permission. A failed assertion leaves only this helper,
// not the calling test.
void writeProgram(const QString& path, const QByteArray& bytes) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST_F(FailureTexts, ProgramsThatCannotBeStartedAreNamed) {
  writeConfig({});
  auto window = makeWindow();
  const QString dir = installDir("s");
  const QJsonObject sub{{"name", "s"}, {"dir", dir}};
  ASSERT_TRUE(QDir().mkpath(dir + "/bin/folder"));
  writeProgram(dir + "/bin/not-a-program", "neither a binary nor a script\n");
  writeProgram(dir + "/bin/start.bat", "@echo off\n");
  const struct {
    const char* exe;
  } cases[] = {{"bin/folder"}, {"bin/not-a-program"}, {"bin/start.bat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // Fresh for each case, so a launch that shows no box fails the comparisons instead of passing
    // on the previous texts.
    QString title, text;
    // Set before the launch, since the texts are compared as soon as launchTarget returns.
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      box->accept();
    });
    window->launcher()->launchTarget(sub, QJsonObject{{"label", "x"}, {"exe", c.exe}});
    EXPECT_EQ(title, "Run");
    EXPECT_EQ(text, "Could not launch:\n" + dir + "/" + c.exe);
    EXPECT_FALSE(window->launcher()->runningLaunches().contains("s"));
  }
}

TEST_F(FailureTexts, AVersionThatIsNoImageTagWritesNoBundle) {
  const QString kept = QCoreApplication::applicationVersion();
  // An image tag has no spaces or line breaks and at most 128 characters, so 129 is one too many.
  for (const QString& version :
       {QString("0.7.10 beta"), QString("0.7\nQUILLBECK_X=1"), QString(""), QString(129, 'a')}) {
    SCOPED_TRACE(version.toStdString());
    QCoreApplication::setApplicationVersion(version);
    QString error;
    EXPECT_FALSE(writeFennickBundle(&error));
    EXPECT_EQ(error, "the client's version '" + version + "' is not an image tag");
    EXPECT_FALSE(QFile::exists(fennickComposeFile()));
    EXPECT_FALSE(QFile::exists(fennickBundleDir() + "/.env"));
  }
  // The version is shared by the whole process; the loop's checks are non-fatal, so a failed one
  // still reaches this restore.
  QCoreApplication::setApplicationVersion(kept);
}

}  // namespace
}  // namespace qblaunch
