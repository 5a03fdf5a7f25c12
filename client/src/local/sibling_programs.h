// The programs that ship beside the client: the command-line client, the
// push tool and the server. Each is looked up beside the client, else in
// the build tree the client was built in.
#pragma once

#include <QString>

class SiblingPrograms {
 public:
  // The folder to look in; empty (the default) is the client's own.
  void setFolder(const QString& folder) { folder_ = folder; }

  // Each program's path; empty when it is in neither place.
  QString cli() const;
  QString varn() const;
  QString server() const;

 private:
  QString find(const QString& program, const QString& pathInBuildTree) const;

  QString folder_;
};
