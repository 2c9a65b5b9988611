// The command line: the run's options, the five files' names, the usage,
// the help and the version.
#ifndef VXMEND_APP_COMMAND_LINE_H_
#define VXMEND_APP_COMMAND_LINE_H_

#include <cstdio>
#include <string>
#include <vector>

#include "io/file_io.h"

// A range as given on the command line: the option as typed and the text
// that was read as its number.
struct RangeArgument {
  std::string given;  // "-e0.5x", "--range=0.5x" or "--range 0.5x"
  std::string value;  // "0.5x"

  bool operator==(const RangeArgument& o) const { return given == o.given && value == o.value; }
};

// The settings taken from the command line.
struct RunOptions {
  bool modifyCat = false;     // -c: rewrite the CAT image after the XPR image
  bool listVertices = false;  // -v: list both drawings and the table
  bool checkOnly = false;     // -i: report instead of writing
  double tolerance = 0.0;     // -eXXX: de-duplication range, scaled unit
  bool entitiesOnly = false;  // -s: take vertices from the ENTITIES section only
  bool describe = false;      // -d: say why a run failed, or sum up what it changed
  bool keepBackups = false;   // -b: keep each replaced image's old content as IMAGE.bak
  bool anySize = false;       // -m: the drawings and the table hold any number of entries
  bool picture = false;       // -p: draw the edit in NAME_edit.svg
  // The ranges (-eXXX, --range=XXX, --range XXX) with no number, or with
  // more than blanks after it, for -d to name: the range takes no part of
  // them, or only the number.
  std::vector<RangeArgument> rangesReadInPart;
  // A file-name argument that reads as a number and stood right after a
  // bare -e, for -d to say that it was taken as NAME, not as the range.
  std::string nameAfterBareRange;
  // Not set by the command line: tests give a file system that fails where
  // they say (null is the real one) and a shorter wait for the model's lock.
  FileSystem* fs = nullptr;
  int lockWaitMs = FileLock::WAIT_MS;
  // Texts this long (the drawings together, or one) are worth a thread of
  // their own, and the images a read ahead: a fuzz target sets it lower,
  // so that small inputs take the threaded paths.
  size_t sideTextBytes = size_t(64) << 10;
  // Set by the program, whose process ends with the run: the images' memory
  // is then left for the system to take back at the end.
  bool endsProcess = false;
};

// The names derived from the file-name argument, without extensions.
struct RunNames {
  std::string argument;  // the file-name argument as given
  std::string name;      // the argument cut to MAX_NAME characters: NAME.lst
  std::string base;      // NAME without its last two characters: BASE.xpr, BASE.cat
  std::string org;       // NAME + "_org": the original drawing
  std::string mod;       // NAME + "_mod": the modified drawing
};

// How much of the file-name argument is used.
constexpr size_t MAX_NAME = 20;

enum CommandLine {
  COMMAND_RUN,      // options and names are set
  COMMAND_USAGE,    // no file name given
  COMMAND_PATH,     // the file name holds a backslash or a colon
  COMMAND_HELP,     // -h or --help: print the options, read nothing
  COMMAND_VERSION,  // --version: print the version, read nothing
  COMMAND_REFUSED,  // an unknown long form, or --range without its value: read nothing
};

// Reads the arguments after the program name, left to right. Warnings about
// unrecognized short options go to err, and the refusal of a long form with
// the option lines (COMMAND_REFUSED); nothing else is written.
CommandLine parseCommandLine(int argc, char** argv, RunOptions* options, RunNames* names,
                             FILE* err);

// Derives the four names from one file-name argument.
RunNames deriveNames(const char* argument);

// The texts the command line answers with: the usage after "Missing
// parameter." (its last line end left to the exit path), the help and the
// version.
const char* usageText();
const char* helpText();
const char* versionText();

#endif  // VXMEND_APP_COMMAND_LINE_H_
