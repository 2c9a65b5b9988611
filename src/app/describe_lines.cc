#include "app/describe_lines.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "app/describe_what_if.h"
#include "app/reason.h"
#include "text/scan_number.h"

// A text from a file, quoted, with bytes that would not show as \xNN.
std::string quoted(const std::string& text) {
  std::string q = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      q += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      q += hex;
    }
  }
  return q + "\"";
}

// "   k :   x,   y,   z", as the listings of -v write a vertex.
void printVertex(TextOutput& out, int k, const Vertex3& v) {
  out.print("%4d : ", k);
  out.coordinates(v.x, v.y, v.z);
}

namespace {

// A drawing whose lines end in CR alone (as old Mac programs save them)
// reads as one long line of no vertices.
void describeLineEnds(TextOutput& to, FileSystem* fs, const DxfVertexList& d) {
  if (!linesEndInCrAlone(fs, d.fileName())) return;
  to.print(
      "%s%s has lines that end in CR alone, which vxmend does not take as line ends: save it "
      "with LF or CR LF line ends\n",
      INDENT, d.fileName().c_str());
}

// The number a partly read text gave: the characters taken, without the
// blanks before them.
std::string numberTaken(const std::string& text, size_t used) {
  size_t begin = 0;
  while (begin < used && (text[begin] == ' ' || (text[begin] >= '\t' && text[begin] <= '\r')))
    ++begin;
  return text.substr(begin, used - begin);
}

// A file name as a command shell takes it: quoted where it holds more than
// the characters of plain names, in Windows' own separators on Windows.
std::string shellName(std::string name) {
#ifdef _WIN32
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  if (name.find_first_of(" &()[]{}^=;!'+,`~%") == std::string::npos) return name;
  return "\"" + name + "\"";
#else
  bool plain = !name.empty();
  for (unsigned char c : name) {
    plain = plain && (isalnum(c) || strchr("._/+-,:@%=", c));
  }
  if (plain) return name;
  std::string q = "'";
  for (char c : name) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
#endif
}

}  // namespace

void describeDrawingsLineEnds(TextOutput& to, FileSystem* fs, const Model& m) {
  if (m.original) describeLineEnds(to, fs, *m.original);
  if (m.modified) describeLineEnds(to, fs, *m.modified);
}

// Under -b, the commands that take back exactly this run: each image it
// replaced gets its backup back. The .bak of an image it did not replace is
// an older run's, and putting it back would set the images out of step.
void describeUndo(TextOutput& to, const RunOptions& o, const RunNames& names,
                  const StageFacts& facts) {
  if (!o.keepBackups || o.checkOnly || !facts.planned) return;
#ifdef _WIN32
  const char MOVE[] = "move /y";
#else
  const char MOVE[] = "mv";
#endif
  const size_t BAK = strlen(".bak");
  std::vector<std::string> replaced;
  for (const std::string& backup : facts.backups) {
    if (backup.size() <= BAK) continue;
    const std::string image = backup.substr(0, backup.size() - BAK);
    replaced.push_back(image);
    to.print("%sto undo this run: %s %s %s\n", INDENT, MOVE, shellName(backup).c_str(),
             shellName(image).c_str());
  }
  for (const std::string& image : {names.base + ".xpr", names.base + ".cat"}) {
    if (std::find(replaced.begin(), replaced.end(), image) != replaced.end()) continue;
    FileInfo info;
    // A folder or link of that name is no backup at all, and a failed save
    // says so where it stood in the way.
    if (orReal(o.fs)->stat(image + ".bak", &info) != 0 || info.kind != FileInfo::REGULAR) continue;
    to.print("%s%s.bak is older than this run, which did not replace %s: it is no part of %s\n",
             INDENT, image.c_str(), image.c_str(),
             replaced.empty() ? "an undo (this run changed no image)" : "the undo");
  }
}

// A writing run whose file system refused the model's lock.
void describeLock(TextOutput& to, const RunNames& names, const StageFacts& facts) {
  for (const std::string& n : facts.leftAlone)
    to.print("%s%s has a temporary's name but is not a file a run makes: left as it is\n", INDENT,
             n.c_str());
  if (!facts.unlocked) return;
  to.print("%sthe model's lock on %s.xpr was refused: %s; the run went on unlocked\n", INDENT,
           names.base.c_str(), reasonOf(facts.lockError).c_str());
}

// The -e arguments and the coordinates that were read only in part: a run
// may go on with them, or fail far from them, without a word otherwise.
void describePartialReads(TextOutput& stream, const RunOptions& o, const Model& m) {
  const int total = static_cast<int>(o.rangesReadInPart.size()) + m.partialOriginal.total +
                    m.partialModified.total;
  if (total == 0) return;
  stream.print("%snumbers read only in part (what follows a number is ignored):\n", INDENT);
  int listed = 0;
  for (const RangeArgument& arg : o.rangesReadInPart) {
    if (listed >= static_cast<int>(MAX_LISTED)) break;
    ++listed;
    double value;
    size_t used = 0;
    if (!scanReal(arg.value.c_str(), &value, &used)) {
      stream.print("%s  option %s holds no number and was ignored; the range is %g\n", INDENT,
                   quoted(arg.given).c_str(), o.tolerance);
    } else {
      stream.print("%s  option %s was read as %s, the rest ignored; the range is %g\n", INDENT,
                   quoted(arg.given).c_str(), numberTaken(arg.value, used).c_str(), o.tolerance);
    }
  }
  if (!o.nameAfterBareRange.empty()) {
    const std::string& v = o.nameAfterBareRange;
    stream.print(
        "%s  the argument after the bare -e, %s, was read as a file name, not as the range: "
        "give the range in the same argument, as -e%s, or as --range %s\n",
        INDENT, quoted(v).c_str(), v.c_str(), v.c_str());
  }
  const std::pair<const DxfVertexList*, const PartialNumbers*> drawings[] = {
      {m.original.get(), &m.partialOriginal}, {m.modified.get(), &m.partialModified}};
  for (const auto& d : drawings) {
    for (const PartialNumber& p : d.second->first) {
      if (listed >= static_cast<int>(MAX_LISTED)) break;
      ++listed;
      stream.print("%s  %s line %d, the value of group code %d, was read as %s: %s\n", INDENT,
                   d.first->fileName().c_str(), p.line, p.code, numberTaken(p.text, p.used).c_str(),
                   quoted(p.text).c_str());
    }
  }
  if (total > listed) stream.print("%s  and %d more\n", INDENT, total - listed);
}
