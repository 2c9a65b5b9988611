// Loading and the crash-safe save of an image, with the faults a save can meet.
#include "image/binary_file.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#endif

#include "image/xpr_file.h"
#include "test_util.h"

namespace {

// Bytes that differ at every position, so a partial write shows.
std::string imageBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned s = seed;
  for (char& c : bytes) {
    s = s * 1103515245u + 12345u;
    c = static_cast<char>(s >> 16);
  }
  return bytes;
}

// A record of the calls a save makes, and the one it is told to fail.
struct Faults {
  int failWrite = 0;  // fail this write call (1-based); 0: none
  bool failFlush = false;
  bool failRename = false;
  int writes = 0;
  int flushes = 0;
  int renames = 0;
  std::vector<std::string> calls;
};
Faults faults;

int64_t faultyWrite(int fd, const void* data, size_t size) {
  faults.calls.push_back("write");
  if (++faults.writes == faults.failWrite) {
    errno = ENOSPC;
    return -1;
  }
  return realFileOps()->write(fd, data, size);
}
int faultyFlush(int fd) {
  faults.calls.push_back("flush");
  ++faults.flushes;
  if (faults.failFlush) {
    errno = EIO;
    return -1;
  }
  return realFileOps()->flush(fd);
}
int faultyRename(int dirFd, const char* from, const char* to) {
  faults.calls.push_back("rename");
  ++faults.renames;
  if (faults.failRename) {
    errno = EXDEV;
    return -1;
  }
  return realFileOps()->rename(dirFd, from, to);
}
const FileOps FAULTY_OPS = {faultyWrite, faultyFlush, faultyRename, nullptr, nullptr, nullptr};

class BinaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { faults = Faults(); }

  // Writes content as body.xpr and loads it; the image is then changed in memory.
  std::unique_ptr<XprFile> loadChanged(const std::string& content, const FileOps* ops = nullptr) {
    writeFile(dir_.file("body.xpr"), content);
    std::unique_ptr<XprFile> image(new XprFile(dir_.file("body"), ops));
    EXPECT_EQ(image->load(), 0);
    for (uint64_t i = 0; i < image->size(); i += 4096) image->data()[i] ^= 0xFF;
    return image;
  }

  TempDir dir_;
};

TEST_F(BinaryFileTest, EmptyFileLoadsAndSaves) {
  std::unique_ptr<XprFile> image = loadChanged("");
  EXPECT_EQ(image->size(), 0u);
  EXPECT_EQ(image->save(), 0);
  EXPECT_EQ(readFile(dir_.file("body.xpr")), "");
}

TEST_F(BinaryFileTest, LoadFailures) {
  XprFile missing(dir_.file("none"));
  EXPECT_EQ(missing.load(), BinaryFile::LOAD_NO_SIZE);
  EXPECT_EQ(missing.size(), 0u);
  // A directory has a size but cannot be read as an image.
  ASSERT_TRUE(makeDirectory(dir_.file("folder.xpr")));
  XprFile folder(dir_.file("folder"));
  EXPECT_EQ(folder.load(), BinaryFile::LOAD_CANNOT_OPEN);
}

TEST_F(BinaryFileTest, SizeLookupIsSixtyFourBits) {
  // A sparse file past 4 GiB: its size must not be cut to the low 32 bits,
  // which would load a truncated image and save it back truncated.
  const uint64_t big = (5ull << 30) + 16;
  writeFile(dir_.file("big.xpr"), "");
  // Sized through std::filesystem, 64 bits wide everywhere (MinGW's off_t,
  // and so its ftruncate, is 32 bits).
  std::error_code ec;
  std::filesystem::resize_file(dir_.file("big.xpr"), big, ec);
  if (ec) GTEST_SKIP() << "no room for a sparse 5 GiB file here";
  uint64_t size = 0;
  EXPECT_EQ(fileSizeByName(dir_.file("big.xpr").c_str(), &size), IO_OK);
  EXPECT_EQ(size, big);
}

TEST_F(BinaryFileTest, SaveReplacesContentAndKeepsMode) {
  std::string old = imageBytes(10000, 1);
  std::unique_ptr<XprFile> image = loadChanged(old);
  // Windows keeps only a read-only bit, which SaveKeepsAttributes and the
  // refusal of a read-only file cover.
  if (!IS_WINDOWS) chmod(dir_.file("body.xpr").c_str(), 0640);
  std::string changed(reinterpret_cast<const char*>(image->data()), image->size());
  ASSERT_NE(changed, old);
  EXPECT_EQ(image->save(), 0);
  EXPECT_EQ(readFile(dir_.file("body.xpr")), changed);
  if (!IS_WINDOWS) {
    struct stat st;
    ASSERT_EQ(stat(dir_.file("body.xpr").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

TEST_F(BinaryFileTest, SaveKeepsAttributes) {
  if (!IS_WINDOWS) {
    GTEST_SKIP() << "no Windows file attributes here (SaveReplacesContentAndKeepsMode checks "
                    "the mode)";
  }
  const uint32_t kept = ATTRIBUTE_HIDDEN | ATTRIBUTE_SYSTEM | ATTRIBUTE_ARCHIVE;
  std::unique_ptr<XprFile> image = loadChanged(imageBytes(5000, 5));
  ASSERT_TRUE(setFileAttributes(dir_.file("body.xpr"), kept));
  ASSERT_EQ(fileAttributes(dir_.file("body.xpr")) & kept, kept);
  EXPECT_EQ(image->save(), 0);
  EXPECT_EQ(readFile(dir_.file("body.xpr")),
            std::string(reinterpret_cast<const char*>(image->data()), image->size()));
  EXPECT_EQ(fileAttributes(dir_.file("body.xpr")) & kept, kept);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

TEST_F(BinaryFileTest, SaveFollowsSymbolicLink) {
  if (IS_WINDOWS) {
    GTEST_SKIP() << "symbolic links: a Windows program under wine never sees one, and making one "
                    "on Windows takes a privilege";
  }
  ASSERT_TRUE(makeDirectory(dir_.file("store")));
  writeFile(dir_.file("store/real.xpr"), "old content");
  std::error_code ec;
  std::filesystem::create_symlink("store/real.xpr", dir_.file("body.xpr"), ec);
  ASSERT_FALSE(ec) << ec.message();
  XprFile image(dir_.file("body"));
  ASSERT_EQ(image.load(), 0);
  image.data()[0] = 'N';
  EXPECT_EQ(image.save(), 0);
  EXPECT_TRUE(
      std::filesystem::is_symlink(std::filesystem::symlink_status(dir_.file("body.xpr"), ec)));
  EXPECT_EQ(readFile(dir_.file("store/real.xpr")), "Nld content");
  EXPECT_TRUE(tempFilesIn(dir_.file("store")).empty());
}

TEST_F(BinaryFileTest, SaveByGroupMemberKeepsTheGroup) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX owners and groups";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the image and its folder to other users";
  // One modeller's image, rewritten by a colleague who may write it only as a
  // member of their shared group: the owner cannot be kept, but the group
  // must, or the owner loses write access to their own image.
  const uid_t OWNER = 61001;
  const uid_t COLLEAGUE = 61002;
  const gid_t TEAM = 61000;
  TempDir outer;
  chmod(outer.path().c_str(), 0755);
  const std::string dir = outer.file("model");
  ASSERT_TRUE(makeDirectory(dir));
  ASSERT_EQ(chown(dir.c_str(), 0, TEAM), 0);
  chmod(dir.c_str(), 0775);
  const std::string old = imageBytes(10000, 5);
  writeFile(dir + "/body.xpr", old);
  ASSERT_EQ(chown((dir + "/body.xpr").c_str(), OWNER, TEAM), 0);
  chmod((dir + "/body.xpr").c_str(), 0664);
  XprFile image(dir + "/body");
  ASSERT_EQ(image.load(), 0);
  image.data()[0] ^= 0xFF;
  const std::string changed(reinterpret_cast<const char*>(image.data()), image.size());
  int code = runInChild([&] {
    gid_t team = TEAM;
    if (setgroups(1, &team) != 0 || setgid(COLLEAGUE) != 0 || setuid(COLLEAGUE) != 0) return 99;
    if (access(dir.c_str(), W_OK) != 0) return 98;  // a folder above is closed to others
    return -image.save();
  });
  if (code == 98) GTEST_SKIP() << "the temporary folder is not open to other users here";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(readFile(dir + "/body.xpr") == changed);
  struct stat st;
  ASSERT_EQ(stat((dir + "/body.xpr").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, TEAM);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_TRUE(tempFilesIn(dir).empty());
#endif
}

TEST_F(BinaryFileTest, SaveWithoutProcFileSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "no /proc on Windows";
#else
  // In a chroot or a bare container /proc may be missing; an unnamed
  // temporary file could then never be given its name.
  const std::string old = imageBytes(10000, 6);
  std::unique_ptr<XprFile> image = loadChanged(old);
  const std::string changed(reinterpret_cast<const char*>(image->data()), image->size());
  int code = runInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0 || access("/proc/self/fd", F_OK) == 0) {
      return 98;  // valgrind, for one, still shows /proc after the unmount
    }
    return -image->save();
  });
  if (code == 98) GTEST_SKIP() << "cannot hide /proc in a mount namespace here (needs root)";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(readFile(dir_.file("body.xpr")) == changed);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
#endif
}

TEST_F(BinaryFileTest, FailedSaveLeavesImageAndNoTemporaryFile) {
  struct Case {
    const char* name;
    int failWrite;
    bool failFlush;
    bool failRename;
  };
  const Case CASES[] = {
      {"first write", 1, false, false},
      {"write part-way", 2, false, false},
      {"flush", 0, true, false},
      {"rename", 0, false, true},
  };
  const std::string old = imageBytes(3 << 20, 2);  // three write chunks
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    faults = Faults();
    faults.failWrite = c.failWrite;
    faults.failFlush = c.failFlush;
    faults.failRename = c.failRename;
    std::unique_ptr<XprFile> image = loadChanged(old, &FAULTY_OPS);
    EXPECT_EQ(image->save(), BinaryFile::SAVE_FAILED);
    EXPECT_TRUE(readFile(dir_.file("body.xpr")) == old);
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
    // The fault really fired.
    if (c.failWrite) {
      EXPECT_EQ(faults.writes, c.failWrite);
    }
    if (c.failFlush) {
      EXPECT_EQ(faults.flushes, 1);
    }
    if (c.failRename) {
      EXPECT_EQ(faults.renames, 1);
    }
  }
}

TEST_F(BinaryFileTest, FlushComesBeforeRename) {
  std::unique_ptr<XprFile> image = loadChanged(imageBytes(3 << 20, 3), &FAULTY_OPS);
  EXPECT_EQ(image->save(), 0);
  EXPECT_EQ(faults.calls, (std::vector<std::string>{"write", "write", "write", "flush", "rename"}));
}

TEST_F(BinaryFileTest, WriteBeyondFileSizeLimitFails) {
  if (IS_WINDOWS) {
    GTEST_SKIP() << "Windows has no file size limit (RLIMIT_FSIZE) to make a real write fail";
  }
  // A real failing write from the system: EFBIG past RLIMIT_FSIZE.
  const std::string old = imageBytes(3 << 20, 4);
  std::unique_ptr<XprFile> image = loadChanged(old);
  int code = runInChild([&] {
    if (!limitFileSize(1 << 20)) return 99;
    return -image->save();
  });
  EXPECT_EQ(code, -BinaryFile::SAVE_FAILED);
  EXPECT_TRUE(readFile(dir_.file("body.xpr")) == old);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

TEST_F(BinaryFileTest, UnwritableFileOrDirectoryIsRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    mode_t fileMode;
    mode_t dirMode;
  };
  const Case CASES[] = {
      {"read-only file", 0444, 0700},
      {"read-only directory", 0644, 0500},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    if (IS_WINDOWS && c.dirMode == 0500) {
      noteSkippedCase(c.name,
                      "on Windows a folder's read-only attribute does not keep files "
                      "from being made in it");
      continue;
    }
    TempDir outer;
    std::string dir = outer.file("model");
    ASSERT_TRUE(makeDirectory(dir));
    writeFile(dir + "/body.xpr", "old image");
    XprFile image(dir + "/body");
    ASSERT_EQ(image.load(), 0);
    image.data()[0] = 'N';
    chmod((dir + "/body.xpr").c_str(), c.fileMode);
    chmod(dir.c_str(), c.dirMode);
    auto before = snapshot(dir);
    auto attempt = [&] {
      // Permission bits must bite, or the case proves nothing. On Windows
      // the read-only attribute must be set: wine run by root opens such a
      // file for writing all the same, so the tool looks at the attribute.
      bool bites;
      if (c.dirMode == 0500) {
        bites = access(dir.c_str(), W_OK) != 0;
      } else if (IS_WINDOWS) {
        bites = (fileAttributes(dir + "/body.xpr") & ATTRIBUTE_READONLY) != 0;
      } else {
        int fd = open((dir + "/body.xpr").c_str(), O_WRONLY);
        if (fd >= 0) close(fd);
        bites = fd < 0;
      }
      if (!bites) return 100;
      return -image.save();
    };
    // Root writes read-only files unless it drops its capabilities, in a
    // child; on Windows the read-only attribute binds everyone.
    int code = IS_WINDOWS ? attempt() : runInChild([&] {
      dropFileCapabilities();
      return attempt();
    });
    chmod(dir.c_str(), 0700);
    ASSERT_NE(code, 100) << "permission bits do not apply to this process";
    EXPECT_EQ(code, -BinaryFile::SAVE_CANNOT_WRITE);
    EXPECT_EQ(snapshot(dir), before);
  }
}

}  // namespace
