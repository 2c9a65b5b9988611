#include "app/command_line.h"

#include <cstring>

#include "app/version.h"
#include "text/scan_number.h"

namespace {

// The option lines, which the usage text and the help share; without their
// last line end.
#define OPTION_LINES                                                              \
  "vxmend [-c] [-v] [-i] [-s] [-d] [-b] [-m] [-p] [-eXXX] filename\n"             \
  "    -c    : Modify vertex data not only XPR but also of CAT.\n"                \
  "    -v    : Output vertex data list of DXF/XPR.\n"                             \
  "    -i    : Check vertex data without modifying.\n"                            \
  "    -eXXX : Specify the error range of DXF's vertex coordinate.\n"             \
  "    -s    : Read vertexes only from ENTITIES section of DXF.\n"                \
  "    -d    : Describe why a run failed, or what it changed.\n"                  \
  "    -b    : Keep each image's previous content in a .bak file beside it.\n"    \
  "    -m    : Read models of any size, beyond 4095 vertices and records.\n"      \
  "    -p    : Draw the edit in NAME_edit.svg: what moved, what did not match.\n" \
  "    -h    : Show this help; --version shows the version."

const char USAGE[] = "Missing parameter.\n" OPTION_LINES;
const char OPTIONS[] = OPTION_LINES "\n";
const char HELP[] = OPTION_LINES
    "\n"
    "\n"
    "filename is the model's NAME: its first 20 bytes count, and \\ or : is refused. The run\n"
    "reads NAME_org.dxf, NAME_mod.dxf and NAME.lst and rewrites BASE.xpr (with -c also\n"
    "BASE.cat), BASE being NAME without its last two characters. XXX is in the listings'\n"
    "unit (a drawing coordinate x 0.001), 0 unless given: -e0.0005 merges points within\n"
    "0.5 drawing units. Exit status 0 on success; the README lists the others.\n"
    "Long forms: -c --cat, -v --list, -i --check, -eXXX --range=XXX, -s --entities,\n"
    "-d --describe, -b --backup, -m --any-size, -p --picture, -h --help.\n";
const char VERSION[] = "vxmend " VXMEND_VERSION "\n";

}  // namespace

const char* usageText() { return USAGE; }
const char* helpText() { return HELP; }
const char* versionText() { return VERSION; }

RunNames deriveNames(const char* argument) {
  RunNames names;
  names.argument = argument;
  names.name.assign(argument, strnlen(argument, MAX_NAME));
  // A name of fewer than two characters leaves an empty base.
  size_t baseLength = names.name.size() >= 2 ? names.name.size() - 2 : 0;
  names.base = names.name.substr(0, baseLength);
  names.org = names.name + "_org";
  names.mod = names.name + "_mod";
  return names;
}

namespace {

// The long forms of the flags; --range, --help and --version are read apart.
struct LongFlag {
  const char* word;
  bool RunOptions::*flag;
};
const LongFlag LONG_FLAGS[] = {
    {"cat", &RunOptions::modifyCat},     {"list", &RunOptions::listVertices},
    {"check", &RunOptions::checkOnly},   {"entities", &RunOptions::entitiesOnly},
    {"describe", &RunOptions::describe}, {"backup", &RunOptions::keepBackups},
    {"any-size", &RunOptions::anySize},  {"picture", &RunOptions::picture},
};

// An argument of "--" and a letter is a long form; "--" alone, or before
// anything else, is a short option as any other.
bool isLongForm(const char* arg) {
  if (arg[0] != '-' || arg[1] != '-') return false;
  const unsigned char c = static_cast<unsigned char>(arg[2]);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The one option whose value is the next argument.
bool takesValue(const char* arg) { return strcmp(arg, "--range") == 0; }

// The range read from value as -e reads what follows it: no number keeps
// the tolerance as it was.
void readRange(const char* given, const char* value, RunOptions* options) {
  double tolerance;
  size_t used = 0;
  const bool read = scanReal(value, &tolerance, &used);
  if (read) options->tolerance = tolerance;
  if (!read || value[used + strspn(value + used, " \t")] != '\0') {
    options->rangesReadInPart.push_back({given, value});
  }
}

// A long form that ends the run: what is wrong, then the option lines.
CommandLine refuse(FILE* err, const char* format, const char* arg) {
  fprintf(err, format, arg);
  fputs(OPTIONS, err);
  return COMMAND_REFUSED;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv, RunOptions* options, RunNames* names,
                             FILE* err) {
  // Help wins wherever it stands, before any other argument is looked at
  // or warned about; the value of --range is no option.
  for (int i = 1; i < argc; i += takesValue(argv[i]) ? 2 : 1) {
    const char* arg = argv[i];
    if (arg[0] == '-' && (arg[1] == 'h' || strcmp(arg, "--help") == 0)) return COMMAND_HELP;
  }
  // --version comes next: it needs no name and wins over a refused name and
  // unknown options.
  for (int i = 1; i < argc; i += takesValue(argv[i]) ? 2 : 1) {
    if (strcmp(argv[i], "--version") == 0) return COMMAND_VERSION;
  }
  bool haveName = false;
  bool afterBareRange = false;  // the argument before was -e alone
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool bareRangeBefore = afterBareRange;
    afterBareRange = strcmp(arg, "-e") == 0;
    if (isLongForm(arg)) {
      // Exact words only: a typo stops the run before anything is read, as
      // it might otherwise write what was meant to be checked.
      const char* word = arg + 2;
      bool known = false;
      for (const LongFlag& f : LONG_FLAGS) {
        if (strcmp(word, f.word) == 0) {
          options->*f.flag = true;
          known = true;
        }
      }
      if (known) continue;
      if (strncmp(word, "range=", 6) == 0) {
        readRange(arg, word + 6, options);
        continue;
      }
      if (strcmp(word, "range") == 0) {
        if (i + 1 == argc) return refuse(err, "Option '%s' needs a value.\n", arg);
        ++i;
        readRange((std::string(arg) + " " + argv[i]).c_str(), argv[i], options);
        continue;
      }
      return refuse(err, "Unrecognized option '%s'.\n", arg);
    }
    if (arg[0] == '-') {
      // Only the second character selects the option.
      switch (arg[1]) {
        case 'c': options->modifyCat = true; break;
        case 'v': options->listVertices = true; break;
        case 'i': options->checkOnly = true; break;
        case 's': options->entitiesOnly = true; break;
        case 'd': options->describe = true; break;
        case 'b': options->keepBackups = true; break;
        case 'm': options->anySize = true; break;
        case 'p': options->picture = true; break;
        case 'e': readRange(arg, arg + 2, options); break;
        default: fprintf(err, "Unrecognized option '%c' - ignored.\n", arg[1]); break;
      }
      continue;
    }
    // The last file name counts; a path in any of them ends the run.
    *names = deriveNames(arg);
    haveName = true;
    // "-e 5" gives no range and the model 5: the range was meant.
    double number;
    if (bareRangeBefore && scanReal(arg, &number)) options->nameAfterBareRange = arg;
    if (names->name.find_first_of("\\:") != std::string::npos) {
      // The arguments after it are not looked at, but for -d, which only
      // adds an explanation of the refusal.
      for (int k = i + 1; k < argc; k += takesValue(argv[k]) ? 2 : 1) {
        if ((argv[k][0] == '-' && argv[k][1] == 'd') || strcmp(argv[k], "--describe") == 0) {
          options->describe = true;
        }
      }
      return COMMAND_PATH;
    }
  }
  return haveName ? COMMAND_RUN : COMMAND_USAGE;
}
