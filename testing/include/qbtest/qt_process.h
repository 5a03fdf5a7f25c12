// QProcess children that die with the test program, like the processes of
// qbtest/process.h.
#pragma once

#include <unistd.h>

#include <QProcess>

#include "qbtest/process.h"

namespace qbtest {

// Every later start of the process makes a child that the kernel kills when
// the thread that started it ends.
inline void dieWithTest(QProcess& process) {
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] { dieWithParent(parent); });
}

}  // namespace qbtest
