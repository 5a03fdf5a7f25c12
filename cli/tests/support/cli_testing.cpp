/*
 * Runs the built quillbeck program as a child process and returns its exit code and output to the
 * test. The run variants put the program path before the arguments, add the configuration folder
 * and an empty token to the environment, and differ in what surrounds the child: nothing, a file
 * size limit, time(1) or a pseudo-terminal served here. Runs of one Cli share its configuration
 * folder, so what one command stores is there for the next, and readConfig and writeConfig work on
 * that same file in between. ConfigLock takes the lock beside it, which makes a program started
 * meanwhile wait.
 */
#include "cli_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <chrono>
#include <cstdlib>

#include "qbtest/file_size_limit.h"
#include "qbtest/process.h"

namespace qbcli {

std::string programPath() { return qbtest::inBuild(QUILLBECK_CLI_PATH); }

std::string testFile(const std::string& name) {
  return qbtest::readFile(std::string(QB_CLI_TESTS_DIR) + "/" + name);
}

// Walks the golden text line by line and keeps a command line that matches the prefix together
// with the indented lines right below it.
std::string usageOf(const std::string& words) {
  const std::string golden = testFile("golden/usage.txt");
  const std::string prefix = "  quillbeck " + words;
  std::string lines;
  bool inCommand = false;
  std::size_t at = 0;
  while (at < golden.size()) {
    const std::size_t end = golden.find('\n', at);
    // On a last line without a newline end is npos; substr then takes the rest, and at moves to
    // the end of the text, which ends the loop.
    const std::string line = golden.substr(at, end - at);
    at = end == std::string::npos ? golden.size() : end + 1;
    // Twelve spaces mark a continuation. inCommand stays set here, so a command may go on over
    // several such lines.
    if (inCommand && line.rfind("            ", 0) == 0) {
      lines += line + "\n";
      continue;
    }
    // The words must end where the prefix ends: "sync" matches "  quillbeck sync --json" and "
    // quillbeck sync|run", but not "  quillbeck syncs". A line that is just the prefix counts as
    // ended by a space.
    const char next = line.size() > prefix.size() ? line[prefix.size()] : ' ';
    inCommand = line.rfind(prefix, 0) == 0 && (next == ' ' || next == '|');
    if (inCommand) lines += line + "\n";
  }
  return "Usage:\n" + lines;
}

Cli::Cli() = default;

qbtest::RunResult Cli::run(const std::vector<std::string>& args,
                           std::map<std::string, std::string> env, const std::string& input) const {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves an entry the caller gave as it is, so a test can put its own folder or token
  // here.
  env.emplace("QUILLBECK_CONFIG_DIR", config_.dir().toStdString());
  // A token in the test runner's own environment must not leak into a case.
  env.emplace("QUILLBECK_TOKEN", "");
  return qbtest::run(argv, env, input);
}

bool Cli::startWaitingForConfig(QProcess& process, const std::vector<std::string>& args) const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUILLBECK_CONFIG_DIR", config_.dir());
  env.insert("QUILLBECK_TOKEN", "");
  process.setProcessEnvironment(env);
  QStringList arguments;
  for (const std::string& arg : args) arguments.append(QString::fromStdString(arg));
  process.start(QString::fromStdString(programPath()), arguments);
  if (!process.waitForStarted()) return false;
  // waitForReadyRead waits on the current read channel, which is standard output unless it is
  // changed.
  process.setReadChannel(QProcess::StandardError);
  QByteArray err;
  // There is no time limit: the loop ends with the first whole line or with the end of the
  // process.
  while (!err.contains('\n') && process.state() == QProcess::Running) {
    process.waitForReadyRead(-1);
    err += process.readAllStandardError();
  }
  // The whole text is compared, so another message before or after this one gives false. The state
  // is asked again because the program may have ended after it wrote the line.
  return err == "waiting for another quillbeck process to release the configuration ...\n" &&
         process.state() == QProcess::Running;
}

ConfigLock::ConfigLock(const Cli& cli) {
  // The lock may be taken before a command has made the folder, and open creates the file but not
  // its folder.
  std::filesystem::create_directories(cli.config().dir().toStdString());
  // A child that inherited the descriptor would share the flock and keep it after letGo(), hence
  // O_CLOEXEC.
  fd_ = ::open((cli.configFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock waits here while another process holds the lock. If it fails, held() is false.
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) letGo();
}

// Closing the descriptor drops the lock. The reset to -1 lets the destructor call this again after
// a test already has.
void ConfigLock::letGo() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

qbtest::RunResult Cli::runOnFullDisk(long long bytes, const std::vector<std::string>& args,
                                     std::map<std::string, std::string> env) const {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("QUILLBECK_CONFIG_DIR", config_.dir().toStdString());
  env.emplace("QUILLBECK_TOKEN", "");
  return qbtest::run(qbtest::withFileSizeLimit(bytes, argv), env);
}

qbtest::RunResult Cli::runMeasured(const std::vector<std::string>& args, long* peakKib,
                                   std::map<std::string, std::string> env) const {
  // time(1) writes the child's peak resident set, in KiB, as the last line
  // of its report.
  const qbtest::TempDir report("qbpeak");
  const std::string file = (report / "peak").string();
  // With -o the report goes to a file, so the standard error in the result stays the program's
  // own.
  std::vector<std::string> argv{"/usr/bin/time", "-o", file, "-f", "%M", programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("QUILLBECK_CONFIG_DIR", config_.dir().toStdString());
  env.emplace("QUILLBECK_TOKEN", "");
  // time writes its report after the program has ended, so the file is read after this returns.
  const qbtest::RunResult result = qbtest::run(argv, env);
  *peakKib = peakKibOf(file);
  return result;
}

namespace {

// How many times the prompt of a question stands in the text.
std::size_t questionsIn(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("[y/N] "); at != std::string::npos;
       at = text.find("[y/N] ", at + 1)) {
    ++count;
  }
  return count;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty, as an empty text is found at each position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

qbtest::RunResult Cli::runOnTerminal(const std::vector<std::string>& args,
                                     const std::vector<std::string>& answers,
                                     std::map<std::string, std::string> env) const {
  qbtest::RunResult result;
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("QUILLBECK_CONFIG_DIR", config_.dir().toStdString());
  env.emplace("QUILLBECK_TOKEN", "");
  // The child gets a complete list of variables, so it is built from this process's own
  // environment with env laid over it; an empty value removes the name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    // The first "=" separates name and value: "A=b=c" gives A the value "b=c".
    const std::size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  qbtest::ChildOptions options;
  options.env.emplace();
  for (const auto& [name, value] : vars) options.env->push_back(name + "=" + value);

  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
  // The terminal stays open here too, so that reading it never ends before
  // the program has opened its side.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int outPipe[2];
  if (terminal < 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  options.fds = {{0, "", 0, terminal}, {1, "", 0, outPipe[1]}, {2, "", 0, terminal}};
  std::string error;
  const pid_t pid = qbtest::startChild(argv, options, &error);
  ::close(outPipe[1]);
  if (pid < 0) {
    ::close(master);
    ::close(terminal);
    ::close(outPipe[0]);
    result.err = "spawn failed: " + error;
    return result;
  }
  std::size_t answered = 0;
  bool inputEnded = false;
  bool exited = false;
  int status = 0;
  bool masterOpen = true;
  bool outOpen = true;
  // Only a program that hangs meets this; it then fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  char buffer[65536];
  while (masterOpen || outOpen) {
    // poll skips a negative descriptor, which switches off a side that has ended. The timeout of
    // 50 ms lets the loop notice the child's exit and the deadline when no output comes.
    pollfd p[2] = {{masterOpen ? master : -1, POLLIN, 0}, {outOpen ? outPipe[0] : -1, POLLIN, 0}};
    ::poll(p, 2, 50);
    if (masterOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, static_cast<std::size_t>(n));
      } else if (exited) {
        // Once the terminal is closed on both sides, the master still gives what is buffered and
        // then fails, so the last output is in err before this side ends.
        masterOpen = false;
      }
    }
    if (outOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      // This read ends when nobody holds the pipe's write end, which is why the parent closed its
      // copy right after the start.
      const ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
      if (n > 0) {
        result.out.append(buffer, static_cast<std::size_t>(n));
      } else {
        outOpen = false;
      }
    }
    // Prompts are counted over the whole text so far, so one split across two reads is still
    // found. With answers "y" and "n", the first prompt makes the count 1 and sends "y"; "n" waits
    // until the count is 2.
    while (answered < answers.size() && questionsIn(result.err) > answered) {
      const std::string line = answers[answered++] + "\n";
      if (::write(master, line.data(), line.size()) < 0) break;
    }
    // This takes a question beyond the answers: the first one with no answers, the second with
    // one. inputEnded keeps it from being sent again.
    if (!inputEnded && answered == answers.size() && questionsIn(result.err) > answered) {
      // The end of the terminal's input, as Ctrl-D at the start of a line.
      inputEnded = ::write(master, "\x04", 1) == 1;
    }
    // The terminal is closed here only after the child is reaped; that close lets reading the
    // master come to its end.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      ::close(terminal);
    }
    // The second waitpid blocks until the kill has taken effect, so status holds the signal and
    // the exit code becomes -1.
    if (!exited && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
      ::close(terminal);
    }
  }
  ::close(master);
  ::close(outPipe[0]);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The terminal turns "\n" into "\r\n" on output by default.
  replaceAll(result.err, "\r\n", "\n");
  return result;
}

long peakKibOf(const std::string& timeReport) {
  // The figure is the last line; a failed program's exit status may come
  // before it.
  std::string text = qbtest::readFile(timeReport);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // For "Command exited with non-zero status 2\n20480\n" the final newline is already gone, so the
  // text after the last break is "20480" and the result 20480.
  const std::size_t lineStart = text.rfind('\n');
  const std::string last = lineStart == std::string::npos ? text : text.substr(lineStart + 1);
  return last.empty() ? -1 : std::strtol(last.c_str(), nullptr, 10);
}

bool Cli::useServer(const std::string& url, const std::string& token) const {
  // The token is set after the server was accepted, and goes in through standard input, so it does
  // not stand in the program's arguments.
  return run({"config", "set", "server", url}).exitCode == 0 &&
         run({"config", "set", "token", "-"}, {}, token + "\n").exitCode == 0;
}

QJsonObject Cli::readConfig() const {
  // Text that does not parse as a JSON object gives an empty object, not an error.
  return QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(configFile())))
      .object();
}

void Cli::writeConfig(const QJsonObject& config) const {
  config_.write(QJsonDocument(config).toJson().toStdString());
}

QJsonObject jsonLine(const std::string& out) {
  // Trimming comes first, or the newline at the end would count as the last break and leave
  // nothing. Output "tool:x\n{\"exit_code\":7}\n" gives the object with exit_code 7.
  QByteArray text = QByteArray::fromStdString(out).trimmed();
  const qsizetype lastBreak = text.lastIndexOf('\n');
  if (lastBreak >= 0) text = text.mid(lastBreak + 1);
  return QJsonDocument::fromJson(text).object();
}

}  // namespace qbcli
