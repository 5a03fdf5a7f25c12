// What the platform layer reads of other processes from /proc.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The fields of /proc/<pid>/stat that this layer uses.
struct ProcStat {
  char state = 0;  // 'Z' or 'X': ended, only waiting to be collected
  long parent = 0;
  long session = 0;
};

// False when there is no such process (any more).
bool readProcStat(long pid, ProcStat* out);

// The ids of every process in /proc, in no particular order.
std::vector<long> listedProcesses();

// Drops the " (deleted)" that /proc adds to the target of a removed file.
void dropDeletedMark(std::string& path);

// The file name of the process's executable; the kernel's short name of the
// process when the executable cannot be read.
std::string processName(long pid);

}  // namespace platform
