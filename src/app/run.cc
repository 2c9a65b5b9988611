#include "app/run.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/plan.h"
#include "geometry/dxf_vertex_list.h"
#include "image/cat_file.h"
#include "image/xpr_file.h"
#include "io/scan_number.h"
#include "modelinfo/model_info_table.h"

namespace {

// Exit codes of the whole run. There is no code 8.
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
  EXIT_CAT_READ = 9,
  EXIT_CAT_WRITE = 10,
};

const char USAGE[] =
    "Missing parameter.\n"
    "vxmend [-c] [-v] [-i] [-eXXX] filename\n"
    "    -c    : Modify vertex data not only XPR but also of CAT.\n"
    "    -v    : Output vertex data list of DXF/XPR.\n"
    "    -i    : Check vertex data without modifying.\n"
    "    -eXXX : Specify the error range of DXF's vertex coordinate.\n"
    "    -s    : Read vertexes only from ENTITIES section of DXF.\n";

// What every stage of a run needs besides the objects it is handed.
struct Run {
  const RunOptions& options;
  const RunNames& names;
  FILE* out;
  FILE* err;
};

// Writes the check-mode report: per matched record, how often its pattern
// occurred in the CAT image. The vertex index is named, not the record.
void printCatReport(FILE* out, const ModelInfoTable& table, const ImagePlan& plan,
                    const std::vector<uint64_t>& hits) {
  for (size_t k = 0; k < hits.size(); ++k) {
    int vertex = table.record(plan.records[k]).vertexIndex;
    if (hits[k] > 0) {
      fprintf(out, "vertex[%3d] was found in CAT file. : %llu\n", vertex,
              static_cast<unsigned long long>(hits[k]));
    } else {
      fprintf(out, "vertex[%3d] was NOT found in CAT file.\n", vertex);
    }
  }
}

// In check mode, reports per matched record how often its pattern occurs in
// the CAT image and writes nothing; after the XPR stage with -c, rewrites
// every occurrence.
int catStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan) {
  std::unique_ptr<CatFile> cat(new (std::nothrow) CatFile(run.names.base));
  int rc = cat ? cat->load() : BinaryFile::LOAD_NO_MEMORY;
  if (rc != 0) {
    fprintf(run.err, "CAT file read error. : %d\n", rc);
    return EXIT_CAT_READ;
  }
  std::vector<uint64_t> hits = cat->applyJobs(plan.catJobs);
  bool report = run.options.checkOnly;
  if (report) printCatReport(run.out, table, plan, hits);
  if (!report && run.options.modifyCat) {
    rc = cat->save();
    if (rc != 0) {
      fprintf(run.err, "CAT file write error. : %d\n", rc);
      return EXIT_CAT_WRITE;
    }
  }
  return EXIT_OK;
}

// Rewrites the XPR image with the modified vertices at the matched records'
// offsets; then, with -c, the CAT image.
int xprStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan) {
  std::unique_ptr<XprFile> xpr(new (std::nothrow) XprFile(run.names.base));
  int rc = xpr ? xpr->load() : BinaryFile::LOAD_NO_MEMORY;
  if (rc != 0) {
    fprintf(run.err, "XPR file read error. : %d\n", rc);
    return EXIT_XPR_READ;
  }
  for (size_t k : xpr->applyWrites(plan.xprWrites)) {
    int j = plan.records[k];
    fprintf(run.err, "XPR offset 0x%X of record %d is out of range - ignored.\n",
            table.record(j).xprOffset, j);
  }
  rc = xpr->save();
  if (rc != 0) {
    fprintf(run.err, "XPR file write error. : %d\n", rc);
    return EXIT_XPR_WRITE;
  }
  // The XPR image goes before the CAT image is loaded.
  xpr.reset();
  return run.options.modifyCat ? catStage(run, table, plan) : EXIT_OK;
}

int verify(const Run& run) {
  // Owned in the order built, so every return releases them in reverse.
  const RunOptions& o = run.options;
  std::unique_ptr<DxfVertexList> original(
      new (std::nothrow) DxfVertexList(run.names.org, o.tolerance, o.entitiesOnly));
  std::unique_ptr<DxfVertexList> modified(
      new (std::nothrow) DxfVertexList(run.names.mod, o.tolerance, o.entitiesOnly));
  if (!original || !modified || original->read() < 0 || modified->read() < 0) {
    fprintf(run.err, "DXF file read error.\n");
    return EXIT_DXF_READ;
  }
  if (original->count() != modified->count()) {
    fprintf(run.err, "Illegal DXF file. %d - %d\n", original->count(), modified->count());
    return EXIT_DXF_COUNT;
  }
  if (run.options.checkOnly) fprintf(run.out, "Both DXF files are probably correct.\n");

  std::unique_ptr<ModelInfoTable> table(new (std::nothrow) ModelInfoTable(run.names.name));
  if (!table) {
    fprintf(run.err, "Model information file read error. : %d\n", ModelInfoTable::INFO_CANNOT_OPEN);
    return EXIT_INFO_READ;
  }
  int read = table->read();
  if (read < 0) {
    fprintf(run.err, "Model information file read error. : %d\n", read);
    return EXIT_INFO_READ;
  }
  if (table->matchVertices(*original) != 0) {
    fprintf(run.err, "Some vertexes were not found in model information file.\n");
    return EXIT_NOT_FOUND;
  }
  if (run.options.checkOnly) {
    fprintf(run.out, "All vertexes were found in model information file.\n");
  }

  if (run.options.listVertices) {
    original->printList(run.out);
    modified->printList(run.out);
    table->printList(run.out);
  }
  const ImagePlan plan = planWrites(*table, *modified);
  if (run.options.checkOnly) return catStage(run, *table, plan);
  return xprStage(run, *table, plan);
}

}  // namespace

RunNames deriveNames(const char* argument) {
  RunNames names;
  names.name.assign(argument, strnlen(argument, MAX_NAME));
  // A name of fewer than two characters leaves an empty base.
  size_t baseLength = names.name.size() >= 2 ? names.name.size() - 2 : 0;
  names.base = names.name.substr(0, baseLength);
  names.org = names.name + "_org";
  names.mod = names.name + "_mod";
  return names;
}

CommandLine parseCommandLine(int argc, char** argv, RunOptions* options, RunNames* names,
                             FILE* err) {
  bool haveName = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      // Only the second character selects the option.
      switch (arg[1]) {
        case 'c': options->modifyCat = true; break;
        case 'v': options->listVertices = true; break;
        case 'i': options->checkOnly = true; break;
        case 's': options->entitiesOnly = true; break;
        case 'e': {
          // No number after -e keeps the tolerance as it was.
          double tolerance;
          if (scanReal(arg + 2, &tolerance)) options->tolerance = tolerance;
          break;
        }
        default: fprintf(err, "Unrecognized option '%c' - ignored.\n", arg[1]); break;
      }
      continue;
    }
    // The last file name counts; a path in any of them ends the run.
    *names = deriveNames(arg);
    haveName = true;
    if (names->name.find_first_of("\\:") != std::string::npos) return COMMAND_PATH;
  }
  return haveName ? COMMAND_RUN : COMMAND_USAGE;
}

int runVxmend(int argc, char** argv, FILE* out, FILE* err) {
  RunOptions options;
  RunNames names;
  switch (parseCommandLine(argc, argv, &options, &names, err)) {
    case COMMAND_USAGE: fputs(USAGE, err); return EXIT_USAGE;
    case COMMAND_PATH: fprintf(err, "Can not include the path into file name.\n"); return EXIT_PATH;
    case COMMAND_RUN: break;
  }
  Run run{options, names, out, err};
  return verify(run);
}
