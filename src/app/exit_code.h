// The exit codes of a whole run.
#ifndef VXMEND_APP_EXIT_CODE_H_
#define VXMEND_APP_EXIT_CODE_H_

// The numbers are the process's exit status.
enum class ExitCode {
  USAGE = -1,
  OK = 0,
  PATH = 1,
  DXF_READ = 2,
  DXF_COUNT = 3,
  INFO_READ = 4,
  NOT_FOUND = 5,
  XPR_READ = 6,
  XPR_WRITE = 7,
  OUTPUT = 8,  // the run did what it was asked, but its report was lost
  CAT_READ = 9,
  CAT_WRITE = 10,
};

#endif  // VXMEND_APP_EXIT_CODE_H_
