// Replays the saved fuzz inputs, the seeds and every input that once found a
// fault, through the fuzz targets themselves, in the normal build.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "fuzz_targets.h"

namespace {

struct Target {
  const char* name;  // as the folders under corpus/ and regressions/ are named
  int (*run)(const uint8_t* data, size_t size);
};

const Target TARGETS[] = {
    {"fuzz_dxf", fuzzDxf},
    {"fuzz_model_info", fuzzModelInfo},
    {"fuzz_cat_patch", fuzzCatPatch},
    {"fuzz_run", fuzzRun},
};

struct Input {
  const Target* target;
  std::string path;
  std::string testName;
};

std::vector<Input> inputsIn(const std::string& kind) {
  std::vector<Input> inputs;
  for (const Target& t : TARGETS) {
    std::string dir = std::string(VXMEND_FUZZ_DIR) + "/" + kind + "/" + t.name;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string testName = std::string(t.name) + "_" + n;
      for (char& c : testName) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      inputs.push_back(Input{&t, dir + "/" + n, testName});
    }
  }
  return inputs;
}

// Test names carry the input's name; the value itself prints as its path.
void PrintTo(const Input& input, std::ostream* os) { *os << input.path; }

class FuzzReplayTest : public ::testing::TestWithParam<Input> {};

TEST_P(FuzzReplayTest, RunsCleanly) {
  std::ifstream f(GetParam().path, std::ios::binary);
  ASSERT_TRUE(f) << GetParam().path;
  std::ostringstream content;
  content << f.rdbuf();
  const std::string bytes = content.str();
  // A broken property aborts inside the target, which fails this test.
  EXPECT_EQ(GetParam().target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            0);
}

std::string nameOf(const ::testing::TestParamInfo<Input>& info) { return info.param.testName; }

INSTANTIATE_TEST_SUITE_P(Regressions, FuzzReplayTest, ::testing::ValuesIn(inputsIn("regressions")),
                         nameOf);
INSTANTIATE_TEST_SUITE_P(Corpus, FuzzReplayTest, ::testing::ValuesIn(inputsIn("corpus")), nameOf);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzReplayTest);

}  // namespace
