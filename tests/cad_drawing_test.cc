// Drawings saved by a real DXF library: header variables, tables, blocks
// and objects around the model. With -s only the ENTITIES section counts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drawing/dxf_vertex_list.h"
#include "model_fixture.h"
#include "test_util.h"

namespace {

const char* const FIXTURES[] = {"ezdxf_r12_lf",     "ezdxf_r12_crlf", "ezdxf_r2000_lf",
                                "ezdxf_r2000_crlf", "ezdxf_r2013_lf", "ezdxf_r2013_crlf"};

std::string fixture(const std::string& name) {
  return readFile(std::string(VXMEND_FIXTURES) + "/" + name);
}

// The pyramid of the fixtures, drawing unit, in the order its corners first
// appear in the faces.
const std::vector<Corner> ORIGINAL = {
    {100, 200, 300}, {1100, 200, 300}, {600, 700, 1300}, {1100, 1200, 300}, {100, 1200, 300}};

const char DRAWING_LISTINGS[] =
    "\n=== DXF file : model01_org.dxf ===\n"
    "   0 :   0.10000000,   0.20000000,   0.30000000\n"
    "   1 :   1.10000000,   0.20000000,   0.30000000\n"
    "   2 :   0.60000000,   0.70000000,   1.30000000\n"
    "   3 :   1.10000000,   1.20000000,   0.30000000\n"
    "   4 :   0.10000000,   1.20000000,   0.30000000\n"
    "\n=== DXF file : model01_mod.dxf ===\n"
    "   0 :   0.10000000,   0.20000000,   0.30000000\n"
    "   1 :   1.18000000,   0.20000000,   0.30000000\n"
    "   2 :   0.65000000,   0.70000000,   1.45000000\n"
    "   3 :   1.10000000,   1.20000000,   0.30000000\n"
    "   4 :   0.10000000,   1.20000000,   0.30000000\n";

// The table of writeModelFor: a heading, then one record per vertex.
const char TABLE_LISTING[] =
    "\n=== Model information file : model01.lst ===\n"
    "   0 :   0.00000000,   0.00000000,   0.00000000,  -1\n"
    "   1 :   0.10000000,   0.20000000,   0.30000000,   0\n"
    "   2 :   1.10000000,   0.20000000,   0.30000000,   1\n"
    "   3 :   0.60000000,   0.70000000,   1.30000000,   2\n"
    "   4 :   1.10000000,   1.20000000,   0.30000000,   3\n"
    "   5 :   0.10000000,   1.20000000,   0.30000000,   4\n";

// Every vertex's pattern stands twice in the CAT image of writeModelFor.
const char REPORT[] =
    "vertex[  0] was found in CAT file. : 2\n"
    "vertex[  1] was found in CAT file. : 2\n"
    "vertex[  2] was found in CAT file. : 2\n"
    "vertex[  3] was found in CAT file. : 2\n"
    "vertex[  4] was found in CAT file. : 2\n";

// A model information file and a CAT image for the pyramid's vertices.
void writeModelFor(const TempDir& dir) {
  ModelFixture model;
  model.original = ORIGINAL;
  model.modified = ORIGINAL;
  model.records = {0, 1, 2, 3, 4};
  writeFile(dir.file("model01.lst"), model.modelInfo());
  writeFile(dir.file("model.xpr"), model.xprImage(model.original));
  writeFile(dir.file("model.cat"), model.catImage(model.original));
}

TEST(CadDrawingTest, EntitiesOnlyTakesJustTheModel) {
  for (const char* name : FIXTURES) {
    SCOPED_TRACE(name);
    std::string dxf = fixture(std::string(name) + "_org.dxf");
    ASSERT_FALSE(dxf.empty());
    DxfVertexList all("all", 0.0);
    all.parse(dxf.data(), dxf.size());
    DxfVertexList entities("entities", 0.0, true);
    entities.parse(dxf.data(), dxf.size());
    ASSERT_EQ(entities.count(), 5);
    for (int k = 0; k < 5; ++k) {
      EXPECT_NEAR(entities.vertex(k).x, ORIGINAL[static_cast<size_t>(k)][0] * DXF_SCALE, 1e-12);
      EXPECT_NEAR(entities.vertex(k).y, ORIGINAL[static_cast<size_t>(k)][1] * DXF_SCALE, 1e-12);
      EXPECT_NEAR(entities.vertex(k).z, ORIGINAL[static_cast<size_t>(k)][2] * DXF_SCALE, 1e-12);
    }
    // Without -s the header's points come first ($INSBASE at the origin).
    ASSERT_GT(all.count(), 5);
    EXPECT_EQ(all.vertex(0).x, 0.0);
    EXPECT_EQ(all.vertex(0).y, 0.0);
    EXPECT_EQ(all.vertex(0).z, 0.0);
  }
}

TEST(CadDrawingTest, RunWithEntitiesOnly) {
  for (const char* name : FIXTURES) {
    SCOPED_TRACE(name);
    TempDir dir;
    writeFile(dir.file("model01_org.dxf"), fixture(std::string(name) + "_org.dxf"));
    writeFile(dir.file("model01_mod.dxf"), fixture(std::string(name) + "_mod.dxf"));
    writeModelFor(dir);
    auto before = snapshot(dir.path());
    RunResult r = runTool(dir.path(), {"-s", "-i", "-v", "model01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(FOUND_BOTH) + DRAWING_LISTINGS + TABLE_LISTING + REPORT);
    EXPECT_EQ(snapshot(dir.path()), before);

    // Without -s the header's points have no records.
    r = runTool(dir.path(), {"-i", "-v", "model01"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Both DXF files are probably correct.\n");
    EXPECT_EQ(r.err, "Some vertexes were not found in model information file.\n");
  }
}

TEST(CadDrawingTest, HeaderlessOriginalAgainstSavedModified) {
  // The original written by hand, the modified one saved by a library: the
  // saved header's points make the counts differ, unless -s is given.
  ModelFixture model;
  model.original = ORIGINAL;
  model.faces = {{0, 1, 2}, {1, 3, 2}, {3, 4, 2}};
  TempDir dir;
  writeFile(dir.file("model01_org.dxf"), model.drawing(ORIGINAL));
  writeFile(dir.file("model01_mod.dxf"), fixture("ezdxf_r2000_lf_mod.dxf"));
  writeModelFor(dir);
  RunResult r = runTool(dir.path(), {"-i", "model01"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Illegal DXF file. 5 - 10\n");
  r = runTool(dir.path(), {"-i", "-s", "model01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(FOUND_BOTH) + REPORT);
  EXPECT_EQ(r.err, "");
}

}  // namespace
