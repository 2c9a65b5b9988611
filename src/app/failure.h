// How a run ends: its exit codes, and what a failed step knows of the cause.
#ifndef VXMEND_APP_FAILURE_H_
#define VXMEND_APP_FAILURE_H_

#include <string>

// Exit codes of the whole run.
enum ExitCode {
  EXIT_USAGE = -1,
  EXIT_OK = 0,
  EXIT_PATH = 1,
  EXIT_DXF_READ = 2,
  EXIT_DXF_COUNT = 3,
  EXIT_INFO_READ = 4,
  EXIT_NOT_FOUND = 5,
  EXIT_XPR_READ = 6,
  EXIT_XPR_WRITE = 7,
  EXIT_OUTPUT = 8,  // the run did what it was asked, but its report was lost
  EXIT_CAT_READ = 9,
  EXIT_CAT_WRITE = 10,
};

// How a run ended, with what is known of the cause, for the one place that
// prints it (endRun). A step that fails returns one; EXIT_OK means the run
// goes on. Fields a message does not print are kept for -d.
struct Failure {
  int exitCode = EXIT_OK;
  int code = 0;                 // the result code of the reader or image that failed
  int originalCount = 0;        // EXIT_DXF_COUNT: the vertices of the original drawing
  int modifiedCount = 0;        // EXIT_DXF_COUNT: and of the modified one
  bool modifiedFailed = false;  // EXIT_DXF_READ: the modified drawing, not the original
  int systemError = 0;          // the system's reason when a file could not be read or written
  std::string errorFile;        // the file that reason is about, where not the one failing
  bool outOfMemory = false;     // the stage's allocation failed
  bool lockHeld = false;        // EXIT_XPR_WRITE: another run kept the image's lock

  bool failed() const { return exitCode != EXIT_OK; }
};

#endif  // VXMEND_APP_FAILURE_H_
