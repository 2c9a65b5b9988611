// Loading and the crash-safe save of an image, with the faults a save can meet.
#include "image/binary_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include "image/xpr_file.h"
#include "faulty_file_system.h"
#include "io/temp_name.h"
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

class BinaryFileTest : public ::testing::Test {
 protected:
  // Writes content as body.xpr and loads it; the image is then changed in memory.
  std::unique_ptr<XprFile> loadChanged(const std::string& content, FileSystem* fs = nullptr) {
    writeFile(dir_.file("body.xpr"), content);
    std::unique_ptr<XprFile> image(new XprFile(dir_.file("body"), fs));
    EXPECT_EQ(image->load(), LoadResult::OK);
    for (uint64_t i = 0; i < image->size(); i += 4096) image->data()[i] ^= 0xFF;
    return image;
  }

  // body.xpr, a symbolic link to store/real.xpr, which holds "old content".
  bool linkToStoredImage() {
    if (!makeDirectory(dir_.file("store"))) return false;
    writeFile(dir_.file("store/real.xpr"), "old content");
    std::error_code ec;
    std::filesystem::create_symlink("store/real.xpr", dir_.file("body.xpr"), ec);
    return !ec;
  }

  TempDir dir_;
  FaultyFileSystem fs_;
};

const char LINKS_NOT_ON_WINDOWS[] =
    "symbolic links: a Windows program under wine never sees one, and making one on Windows "
    "takes a privilege";

TEST_F(BinaryFileTest, EmptyFileLoadsAndSaves) {
  std::unique_ptr<XprFile> image = loadChanged("");
  EXPECT_EQ(image->size(), 0u);
  EXPECT_EQ(image->save(), SaveResult::OK);
  EXPECT_EQ(readFile(dir_.file("body.xpr")), "");
}

TEST_F(BinaryFileTest, LoadFailures) {
  XprFile missing(dir_.file("none"));
  EXPECT_EQ(missing.load(), LoadResult::NO_SIZE);
  EXPECT_EQ(missing.size(), 0u);
  // A directory has a size but cannot be read as an image.
  ASSERT_TRUE(makeDirectory(dir_.file("folder.xpr")));
  XprFile folder(dir_.file("folder"));
  EXPECT_EQ(folder.load(), LoadResult::CANNOT_OPEN);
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
  EXPECT_EQ(fileSizeByName(nullptr, dir_.file("big.xpr"), &size).result, IoResult::OK);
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
  EXPECT_EQ(image->save(), SaveResult::OK);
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
  EXPECT_EQ(image->save(), SaveResult::OK);
  EXPECT_EQ(readFile(dir_.file("body.xpr")),
            std::string(reinterpret_cast<const char*>(image->data()), image->size()));
  EXPECT_EQ(fileAttributes(dir_.file("body.xpr")) & kept, kept);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

TEST_F(BinaryFileTest, SaveFollowsSymbolicLink) {
  if (IS_WINDOWS) GTEST_SKIP() << LINKS_NOT_ON_WINDOWS;
  ASSERT_TRUE(linkToStoredImage());
  XprFile image(dir_.file("body"));
  ASSERT_EQ(image.load(), LoadResult::OK);
  image.data()[0] = 'N';
  EXPECT_EQ(image.save(), SaveResult::OK);
  std::error_code ec;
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
  ASSERT_EQ(image.load(), LoadResult::OK);
  image.data()[0] ^= 0xFF;
  const std::string changed(reinterpret_cast<const char*>(image.data()), image.size());
  int code = runInChild([&] {
    gid_t team = TEAM;
    if (setgroups(1, &team) != 0 || setgid(COLLEAGUE) != 0 || setuid(COLLEAGUE) != 0) return 99;
    if (access(dir.c_str(), W_OK) != 0) return 98;  // a folder above is closed to others
    return -static_cast<int>(image.save());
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
    return -static_cast<int>(image->save());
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
    const char* call;  // the call that fails
    int nth;           // which one of its kind
    int error;
  };
  const Case CASES[] = {
      {"first write", "write", 1, ENOSPC},     {"write part-way", "write", 2, ENOSPC},
      {"access rules", "setAccess", 1, EPERM}, {"flush", "flush", 1, EIO},
      {"rename", "rename", 1, EXDEV},
  };
  const std::string old = imageBytes(3 << 20, 2);  // three write chunks
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    fs_.reset();
    fs_.fail(c.call, c.nth, c.error);
    std::unique_ptr<XprFile> image = loadChanged(old, &fs_);
    EXPECT_EQ(image->save(), SaveResult::FAILED);
    EXPECT_TRUE(fs_.allFired());
    // The reason is the failing call's own.
    EXPECT_EQ(image->status().error, c.error);
    EXPECT_TRUE(readFile(dir_.file("body.xpr")) == old);
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
}

TEST_F(BinaryFileTest, FlushComesBeforeRename) {
  std::unique_ptr<XprFile> image = loadChanged(imageBytes(3 << 20, 3), &fs_);
  fs_.reset();
  EXPECT_EQ(image->save(), SaveResult::OK);
  // However many writes the content takes, all of them come before the
  // access rules, the flush and the rename.
  std::vector<std::string> calls =
      fs_.callsOf({"write", "setAccess", "flush", "rename", "flushFolder"});
  EXPECT_GE(std::count(calls.begin(), calls.end(), "write"), 1);
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"write", "setAccess", "flush", "rename", "flushFolder"}));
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
    return -static_cast<int>(image->save());
  });
  EXPECT_EQ(code, -static_cast<int>(SaveResult::FAILED));
  EXPECT_TRUE(readFile(dir_.file("body.xpr")) == old);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

TEST_F(BinaryFileTest, UnwritableFileOrDirectoryIsRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    mode_t fileMode;
    mode_t dirMode;
    const char* notOnWindows;  // why the case cannot run there
  };
  const Case CASES[] = {
      {"read-only file", 0444, 0700, nullptr},
      {"read-only directory", 0644, 0500,
       "on Windows a folder's read-only attribute does not keep files from being made in it"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    if (IS_WINDOWS && c.notOnWindows) {
      noteSkippedCase(c.name, c.notOnWindows);
      continue;
    }
    TempDir outer;
    std::string dir = outer.file("model");
    ASSERT_TRUE(makeDirectory(dir));
    writeFile(dir + "/body.xpr", "old image");
    XprFile image(dir + "/body");
    ASSERT_EQ(image.load(), LoadResult::OK);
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
      return -static_cast<int>(image.save());
    };
    // Root writes read-only files unless it drops its capabilities, in a
    // child; on Windows the read-only attribute binds everyone.
    int code = IS_WINDOWS ? attempt() : runInChild([&] {
      dropFileCapabilities();
      return attempt();
    });
    chmod(dir.c_str(), 0700);
    ASSERT_NE(code, 100) << "permission bits do not apply to this process";
    EXPECT_EQ(code, -static_cast<int>(SaveResult::CANNOT_WRITE));
    EXPECT_EQ(snapshot(dir), before);
  }
}

std::string contentOf(const XprFile& image) {
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// The backup's name: exactly the given one on POSIX; on Windows the path
// the system resolved, ending in the same name.
void expectBackupName(const XprFile& image, const std::string& bak) {
  if (!IS_WINDOWS) {
    EXPECT_EQ(image.backupName(), bak);
  } else {
    const std::string& name = image.backupName();
    EXPECT_TRUE(name.size() >= 12 && name.compare(name.size() - 12, 12, "body.xpr.bak") == 0)
        << name;
  }
}

TEST_F(BinaryFileTest, SaveWithBackupKeepsTheOldContentBesideTheImage) {
  struct Case {
    const char* name;
    bool noHardLinks;
    bool olderBackup;
    bool olderIsImage;  // a run killed between its renames left one file under both names
  };
  const Case CASES[] = {
      {"hard link", false, false, false},
      {"hard link over an older backup", false, true, false},
      {"hard link, the older backup a name of the image", false, true, true},
      {"copy, no hard links", true, false, false},
      {"copy over an older backup", true, true, false},
  };
  const std::string old = imageBytes(3 << 20, 11);  // three chunks to copy
  const std::string path = dir_.file("body.xpr");
  const std::string bak = dir_.file("body.xpr.bak");
  const uint32_t attributes = ATTRIBUTE_HIDDEN | ATTRIBUTE_ARCHIVE;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    fs_.reset();
    ::remove(bak.c_str());
    if (c.olderBackup) writeFile(bak, "older backup");
    std::unique_ptr<XprFile> image = loadChanged(old, &fs_);
    if (c.noHardLinks) fs_.refuseLinks();
    if (c.olderIsImage) {
      ::remove(bak.c_str());
      std::error_code ec;
      std::filesystem::create_hard_link(path, bak, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
#ifdef _WIN32
    ASSERT_TRUE(setFileAttributes(path, attributes));
#else
    chmod(path.c_str(), 0640);
    // Root gives the image to a modeller: a copy must keep owner and group.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), 61001, 61000), 0);
    }
#endif
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    image->keepBackups(true);
    EXPECT_EQ(image->save(), SaveResult::OK);
    EXPECT_TRUE(readFile(path) == contentOf(*image));
    EXPECT_TRUE(readFile(bak) == old);
    expectBackupName(*image, bak);
    EXPECT_GE(fs_.count("link"), 1);
    struct stat kept;
    ASSERT_EQ(stat(bak.c_str(), &kept), 0);
    if (IS_WINDOWS) {
      EXPECT_EQ(fileAttributes(bak) & attributes, attributes);
      setFileAttributes(path, ATTRIBUTE_ARCHIVE);
      setFileAttributes(bak, ATTRIBUTE_ARCHIVE);
    } else {
      EXPECT_EQ(kept.st_mode & 07777, 0640u);
      EXPECT_EQ(kept.st_uid, before.st_uid);
      EXPECT_EQ(kept.st_gid, before.st_gid);
      // Where there are hard links the old file itself is the backup.
      EXPECT_EQ(kept.st_ino == before.st_ino, !c.noHardLinks);
    }
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
}

// A save with -b whose calls fail one at a time, each of a whole save's
// calls in turn, with hard links and without, with an older backup and
// without: a failed save leaves the image, and the older backup or none;
// a call whose failure the save gets past leaves the new image with its
// backup. With hard links a save makes: write, flush, link (the image),
// link (an older backup), rename (the backup), flushFolder, rename (the
// image); without, the backup is read and written as a copy, flushed, and
// an older backup renamed aside before the copy takes its name.
TEST_F(BinaryFileTest, FailedSaveWithBackupLeavesImageAndOlderBackup) {
  const std::string old = imageBytes(10000, 12);
  const std::string bak = dir_.file("body.xpr.bak");
  for (bool links : {true, false}) {
    for (bool olderBackup : {false, true}) {
      SCOPED_TRACE(std::string(links ? "hard links" : "no hard links") +
                   (olderBackup ? ", an older backup" : ""));
      auto prepare = [&] {
        ::remove(bak.c_str());
        if (olderBackup) writeFile(bak, "older backup");
      };
      // One whole save, to learn its calls.
      prepare();
      std::unique_ptr<XprFile> image = loadChanged(old, &fs_);
      const std::string changed = contentOf(*image);
      fs_.reset();
      if (!links) fs_.refuseLinks();
      image->keepBackups(true);
      ASSERT_EQ(image->save(), SaveResult::OK);
      const std::vector<std::string> calls = fs_.calls();
      std::map<std::string, int> nth;
      std::set<std::string> failedKinds;
      for (const std::string& kind : calls) {
        const int n = ++nth[kind];
        // Without hard links every link fails already.
        if (!links && kind == "link") continue;
        SCOPED_TRACE(kind + " " + std::to_string(n));
        prepare();
        image = loadChanged(old, &fs_);
        fs_.reset();
        fs_.fail(kind, n, EIO);
        if (!links) fs_.refuseLinks();
        image->keepBackups(true);
        const SaveResult rc = image->save();
        // The call was made, and failed.
        EXPECT_GE(fs_.count(kind), n);
        if (rc == SaveResult::OK || rc == SaveResult::NOT_DURABLE) {
          // Got past it, or failed only to make the new names durable: the
          // new image with its backup. An older backup that could not be
          // removed is a temporary the next run clears.
          EXPECT_TRUE(readFile(dir_.file("body.xpr")) == changed);
          EXPECT_TRUE(readFile(bak) == old);
          EXPECT_EQ(image->backupName(), bak);
          removeStaleTemporaries(nullptr, dir_.file("body.xpr"));
          EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
          continue;
        }
        // Refused before anything was made, or failed on the way.
        EXPECT_TRUE(rc == SaveResult::CANNOT_WRITE || rc == SaveResult::FAILED)
            << static_cast<int>(rc);
        if (rc == SaveResult::FAILED) failedKinds.insert(kind);
        EXPECT_EQ(image->status().error, EIO);
        EXPECT_TRUE(readFile(dir_.file("body.xpr")) == old);
        if (olderBackup) {
          EXPECT_EQ(readFile(bak), "older backup");
        } else {
          EXPECT_FALSE(std::filesystem::exists(bak));
        }
        EXPECT_EQ(image->backupName(), "");
        EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
      }
      // The steps the backup takes are among those whose failure fails the save.
      std::set<std::string> steps = {"write", "flush", "rename"};
      if (links) steps.insert("link");
      if (!links) steps.insert("read");
      if (olderBackup) steps.insert("flushFolder");
      for (const std::string& step : steps) {
        EXPECT_EQ(failedKinds.count(step), 1u) << step;
      }
    }
  }
}

TEST_F(BinaryFileTest, BackupGoesBesideTheFileALinkPointsTo) {
  if (IS_WINDOWS) GTEST_SKIP() << LINKS_NOT_ON_WINDOWS;
  ASSERT_TRUE(linkToStoredImage());
  XprFile image(dir_.file("body"));
  ASSERT_EQ(image.load(), LoadResult::OK);
  image.data()[0] = 'N';
  image.keepBackups(true);
  EXPECT_EQ(image.save(), SaveResult::OK);
  EXPECT_EQ(readFile(dir_.file("store/real.xpr")), "Nld content");
  EXPECT_EQ(readFile(dir_.file("store/real.xpr.bak")), "old content");
  EXPECT_EQ(image.backupName(), dir_.file("store/real.xpr.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("body.xpr.bak")));
  EXPECT_TRUE(tempFilesIn(dir_.file("store")).empty());
}

TEST_F(BinaryFileTest, FileWithoutWriteBitsIsRefusedForRootToo) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX modes (the read-only attribute binds everyone there)";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root, whom permission bits do not stop";
  struct Case {
    mode_t mode;
    SaveResult code;
  };
  const Case CASES[] = {{0444, SaveResult::CANNOT_WRITE},
                        {0555, SaveResult::CANNOT_WRITE},
                        {0464, SaveResult::OK},
                        {0446, SaveResult::OK}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.mode);
    std::unique_ptr<XprFile> image = loadChanged("old image");
    chmod(dir_.file("body.xpr").c_str(), c.mode);
    EXPECT_EQ(image->save(), c.code);
    EXPECT_EQ(readFile(dir_.file("body.xpr")),
              c.code != SaveResult::OK ? "old image" : contentOf(*image));
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
#endif
}

TEST_F(BinaryFileTest, OwnerSaveKeepsSetIdBits) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX set-id bits";
#else
  // The system clears set-id bits on a write by anyone but root, so they
  // must be set after the content. Root is exempt: the save runs as a
  // plain user who owns the image.
  const uid_t USER = 65534;
  TempDir outer;
  chmod(outer.path().c_str(), 0755);
  const std::string dir = outer.file("model");
  ASSERT_TRUE(makeDirectory(dir));
  for (mode_t mode : {04755, 02755, 06750}) {
    SCOPED_TRACE(mode);
    writeFile(dir + "/body.xpr", imageBytes(5000, 7));
    XprFile image(dir + "/body");
    ASSERT_EQ(image.load(), LoadResult::OK);
    image.data()[0] ^= 0xFF;
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir.c_str(), USER, USER), 0);
      ASSERT_EQ(chown((dir + "/body.xpr").c_str(), USER, USER), 0);
    }
    chmod((dir + "/body.xpr").c_str(), mode);
    int code = runInChild([&] {
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(USER) != 0 || setuid(USER) != 0)) {
        return 99;
      }
      if (access(dir.c_str(), W_OK) != 0) return 98;
      return -static_cast<int>(image.save());
    });
    if (code == 99 || code == 98) GTEST_SKIP() << "no plain user can own an image here";
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(readFile(dir + "/body.xpr") == contentOf(image));
    struct stat st;
    ASSERT_EQ(stat((dir + "/body.xpr").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
#endif
}

#ifdef __linux__
// A POSIX ACL as the kernel stores it: a version, then (tag, rights, id)
// entries in the order of their tags.
std::string aclBytes(const std::vector<std::vector<uint32_t>>& entries) {
  std::string bytes;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return bytes;
}
const uint32_t ANY = 0xFFFFFFFFu;
std::string xattrOf(const std::string& path, const char* name) {
  char buf[1024];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}
#endif

TEST_F(BinaryFileTest, SaveKeepsTheAclAndGainsNoneFromTheFolder) {
#ifndef __linux__
  GTEST_SKIP() << "POSIX ACLs through Linux's extended attributes";
#else
  // user::rw- user:65534:rw- group::r-- mask::r-- other::---: the named
  // user may write; the owning group may not, and the mask says so.
  const std::string acl =
      aclBytes({{0x01, 6, ANY}, {0x02, 6, 65534}, {0x04, 4, ANY}, {0x10, 4, ANY}, {0x20, 0, ANY}});
  const char* ACCESS = "system.posix_acl_access";
  const char* DEFAULT = "system.posix_acl_default";
  std::unique_ptr<XprFile> image = loadChanged(imageBytes(5000, 8));
  const std::string path = dir_.file("body.xpr");
  if (setxattr(path.c_str(), ACCESS, acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the file system here keeps no ACLs";
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  image.reset(new XprFile(dir_.file("body")));  // loaded with its ACL in place
  ASSERT_EQ(image->load(), LoadResult::OK);
  image->data()[0] ^= 0xFF;
  EXPECT_EQ(image->save(), SaveResult::OK);
  EXPECT_EQ(xattrOf(path, ACCESS), acl);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, st.st_mode & 07777);  // the group gained no write

  // A folder's default ACL must not reach an image that had none.
  const std::string open =
      aclBytes({{0x01, 7, ANY}, {0x02, 6, 65534}, {0x04, 7, ANY}, {0x10, 7, ANY}, {0x20, 0, ANY}});
  ASSERT_EQ(removexattr(path.c_str(), ACCESS), 0);
  chmod(path.c_str(), 0664);
  ASSERT_EQ(setxattr(dir_.path().c_str(), DEFAULT, open.data(), open.size(), 0), 0);
  image.reset(new XprFile(dir_.file("body")));
  ASSERT_EQ(image->load(), LoadResult::OK);
  EXPECT_EQ(image->save(), SaveResult::OK);
  EXPECT_EQ(xattrOf(path, ACCESS), "");
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
#endif
}

TEST_F(BinaryFileTest, RenameThatMayNotSurviveAPowerLossIsReported) {
  struct Case {
    const char* name;
    bool unreadableFolder;  // write and search rights only: no folder flush
    bool failFolderFlush;
    bool failFileSystemFlush;
    SaveResult code;
  };
  const Case CASES[] = {
      {"folder flushed", false, false, false, SaveResult::OK},
      {"folder flush fails", false, true, false, SaveResult::NOT_DURABLE},
      {"unreadable folder, file system flushed", true, false, false, SaveResult::OK},
      {"unreadable folder, file system flush fails", true, false, true, SaveResult::NOT_DURABLE},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    if (IS_WINDOWS && c.unreadableFolder) {
      noteSkippedCase(c.name, "a folder's rights are ACLs there, not modes");
      continue;
    }
    fs_.reset();
    if (c.failFolderFlush) fs_.fail("flushFolder", 0, EIO);
    if (c.failFileSystemFlush) fs_.fail("flushFileSystem", 0, EIO);
    TempDir outer;
    const std::string dir = outer.file("model");
    ASSERT_TRUE(makeDirectory(dir));
    writeFile(dir + "/body.xpr", "old image");
    XprFile image(dir + "/body", &fs_);
    ASSERT_EQ(image.load(), LoadResult::OK);
    image.data()[0] = 'N';
    int code;  // -save() * 10 + the flush that ran (1: folder, 2: file system)
    if (c.unreadableFolder) {
      chmod(dir.c_str(), 0333);
      code = runInChild([&] {
        dropFileCapabilities();
        int rc = -static_cast<int>(image.save());
        return rc * 10 + (fs_.count("flushFolder") ? 1 : 0) +
               (fs_.count("flushFileSystem") ? 2 : 0);
      });
      chmod(dir.c_str(), 0700);
    } else {
      code = -static_cast<int>(image.save()) * 10 + (fs_.count("flushFolder") ? 1 : 0) +
             (fs_.count("flushFileSystem") ? 2 : 0);
    }
    EXPECT_EQ(code / 10, -static_cast<int>(c.code));
    EXPECT_EQ(code % 10, c.unreadableFolder ? 2 : 1);
    // Replaced all the same: only its durability is in doubt.
    EXPECT_EQ(readFile(dir + "/body.xpr"), "Nld image");
    EXPECT_TRUE(tempFilesIn(dir).empty());
  }
}

TEST_F(BinaryFileTest, LongTargetNameAndDeepOrDeletedWorkingFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links, working folders past PATH_MAX and deleted ones are POSIX";
#else
  struct Case {
    const char* name;
    // In the child: makes the image and changes the working folder; returns
    // the image's base name from there, or "" where it cannot.
    std::function<std::string()> setUp;
  };
  const std::string root = dir_.path();
  const Case CASES[] = {
      {"link to a 250-byte name",
       [&] {
         const std::string target(250, 'n');
         writeFile(root + "/" + target, "old image");
         return symlink(target.c_str(), (root + "/body.xpr").c_str()) == 0 ? root + "/body"
                                                                           : std::string();
       }},
      {"working folder past PATH_MAX",
       [&] {
         if (chdir(root.c_str()) != 0) return std::string();
         const std::string step(200, 'd');
         for (int depth = 0; depth * 201 <= PATH_MAX; ++depth) {
           if (mkdir(step.c_str(), 0700) != 0 || chdir(step.c_str()) != 0) return std::string();
         }
         writeFile("body.xpr", "old image");
         return std::string("body");
       }},
      {"deleted working folder",
       [&] {
         if (!makeDirectory(root + "/model") || !makeDirectory(root + "/gone"))
           return std::string();
         writeFile(root + "/model/body.xpr", "old image");
         if (chdir((root + "/gone").c_str()) != 0 || rmdir((root + "/gone").c_str()) != 0) {
           return std::string();
         }
         return std::string("../model/body");
       }},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    int code = runInChild([&] {
      std::string base = c.setUp();
      if (base.empty()) return 99;
      XprFile image(base);
      if (image.load() != LoadResult::OK) return 98;
      image.data()[0] = 'N';
      int rc = -static_cast<int>(image.save());
      if (rc == 0 && readFile(base + ".xpr") != "Nld image") return 97;
      return rc;
    });
    ASSERT_NE(code, 99) << "could not set the case up";
    EXPECT_EQ(code, 0);
  }
  // What the deep case left: a chain removed from its far end.
  (void)runInChild([&] {
    if (chdir(root.c_str()) != 0) return 1;
    const std::string step(200, 'd');
    int depth = 0;
    while (chdir(step.c_str()) == 0) ++depth;
    (void)unlink("body.xpr");
    for (; depth > 0; --depth) {
      if (chdir("..") != 0 || rmdir(step.c_str()) != 0) return 1;
    }
    return 0;
  });
#endif
}

TEST_F(BinaryFileTest, StaleTemporariesOfTheImageAloneAreRemoved) {
  if (IS_WINDOWS) GTEST_SKIP() << "a killed save is made by a forked child";
  // Saves killed just before their rename: two of this image, one of
  // another image in the same folder, one of an image whose name holds
  // this one's.
  auto killedSave = [&](const std::string& base) {
    writeFile(dir_.file(base + ".xpr"), "old image");
    FaultyFileSystem killing;
    killing.exitAt("rename", 1);
    XprFile image(dir_.file(base), &killing);
    EXPECT_EQ(image.load(), LoadResult::OK);
    // Ended at the rename.
    EXPECT_EQ(runInChild([&] { return 100 - static_cast<int>(image.save()); }), 0);
  };
  killedSave("body");
  killedSave("body");
  killedSave("other");
  killedSave("body.xpr-body");
  ASSERT_EQ(tempFilesIn(dir_.path()).size(), 4u);
  // An earlier build's temporary of body.xpr, and names that only look so.
  char earlier[40];
  snprintf(earlier, sizeof earlier, ".vxmend-%08x-0000beef", fnv1a32("body.xpr"));
  writeFile(dir_.file(earlier), "stale");
  writeFile(dir_.file("body.xpr.vxmend-keep"), "not a temporary file of vxmend's own");
  writeFile(dir_.file(".vxmend-body.xpr-0000beeg"), "not hex");

  // A save alone removes nothing: only the model's lock says that none
  // of them is another run's.
  XprFile image(dir_.file("body"));
  ASSERT_EQ(image.load(), LoadResult::OK);
  EXPECT_EQ(image.save(), SaveResult::OK);
  EXPECT_EQ(tempFilesIn(dir_.path()).size(), 7u);

  removeStaleTemporaries(nullptr, dir_.file("body.xpr"));
  std::vector<std::string> kept = tempFilesIn(dir_.path());
  ASSERT_EQ(kept.size(), 4u);
  for (const std::string& name : kept) {
    EXPECT_TRUE(name.find("other.xpr") != std::string::npos ||
                name.find("body.xpr-body") != std::string::npos || name == "body.xpr.vxmend-keep" ||
                name == ".vxmend-body.xpr-0000beeg")
        << name;
  }
}

TEST_F(BinaryFileTest, TemporaryNamesHoldTheImagesNameWhereItFits) {
  const std::string shortName = "house.cat";
  EXPECT_EQ(tempKindOf(makeTempName(shortName), shortName), TEMP_FILE);
  EXPECT_EQ(makeTempName(shortName).compare(0, 18, ".vxmend-house.cat-"), 0);
  EXPECT_EQ(tempKindOf(makeTempName(shortName, TEMP_ASIDE), shortName), TEMP_ASIDE);
  EXPECT_EQ(tempKindOf(makeTempName(shortName), "house.xpr"), TEMP_NONE);
  EXPECT_EQ(tempKindOf(makeTempName("house.cat.bak"), shortName), TEMP_NONE);
  // A name too long to be held whole: a 64-bit tag, and two such names
  // that share all but their end are told apart.
  const std::string longA(240, 'a'), longB = std::string(239, 'a') + "b";
  const std::string tagged = makeTempName(longA);
  EXPECT_LE(tagged.size(), NAME_LIMIT);
  EXPECT_EQ(tagged.size(), 8 + 16 + 1 + 8u);
  EXPECT_EQ(tempKindOf(tagged, longA), TEMP_FILE);
  EXPECT_EQ(tempKindOf(tagged, longB), TEMP_NONE);
  EXPECT_LE(makeTempName(std::string(NAME_LIMIT - 21, 'n'), TEMP_ASIDE).size(), NAME_LIMIT);
}

// A save with -b killed at each of its calls, with hard links and without:
// the image is old or new, its backup in place, and what the next run's
// cleanup leaves is the older backup or the image's previous content.
TEST_F(BinaryFileTest, KilledBackupSaveKeepsTheOlderBackupAtEveryStep) {
  if (IS_WINDOWS) GTEST_SKIP() << "each save is killed in a forked child";
  const std::string old = imageBytes(3000, 21);
  const std::string path = dir_.file("body.xpr");
  const std::string bak = dir_.file("body.xpr.bak");
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard links" : "no hard links");
    // One whole save, to learn its calls.
    auto prepare = [&] {
      for (const std::string& name : tempFilesIn(dir_.path())) ::remove(dir_.file(name).c_str());
      writeFile(path, old);
      writeFile(bak, "older backup");
    };
    prepare();
    FaultyFileSystem counting;
    if (!links) counting.refuseLinks();
    std::unique_ptr<XprFile> image = loadChanged(old, &counting);
    const std::string changed = contentOf(*image);
    counting.reset();
    if (!links) counting.refuseLinks();
    image->keepBackups(true);
    ASSERT_EQ(image->save(), SaveResult::OK);
    const std::vector<std::string> calls = counting.calls();
    std::map<std::string, int> nth;
    int kills = 0;
    for (const std::string& kind : calls) {
      const int n = ++nth[kind];
      SCOPED_TRACE(kind + " " + std::to_string(n));
      prepare();
      FaultyFileSystem killing;
      if (!links) killing.refuseLinks();
      image = loadChanged(old, &killing);
      killing.reset();
      if (!links) killing.refuseLinks();
      killing.exitAt(kind, n, 77);
      image->keepBackups(true);
      const int code = runInChild([&] { return image->save() == SaveResult::OK ? 0 : 1; });
      ASSERT_TRUE(code == 77 || code == 0) << code;
      kills += code == 77;
      const std::string now = readFile(path);
      ASSERT_TRUE(now == old || now == changed);
      removeStaleTemporaries(nullptr, path);
      EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
      ASSERT_TRUE(std::filesystem::exists(bak));
      const std::string backup = readFile(bak);
      EXPECT_TRUE(backup == "older backup" || backup == old);
      // A new image always has its backup.
      if (now == changed) {
        EXPECT_TRUE(backup == old);
      }
    }
    EXPECT_GT(kills, 8);
  }
}

TEST_F(BinaryFileTest, FileChangedSinceLoadIsLeftAsChanged) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // what another program does
  };
  const Case CASES[] = {
      {"same size, later time",
       [](const std::string& path) {
         auto time = fs::last_write_time(path);
         writeFile(path, std::string(5000, 'x'));
         fs::last_write_time(path, time + std::chrono::seconds(2));
       }},
      {"other size, same time",
       [](const std::string& path) {
         auto time = fs::last_write_time(path);
         writeFile(path, std::string(4000, 'x'));
         fs::last_write_time(path, time);
       }},
      {"another file of the same size and time",
       [](const std::string& path) {
         writeFile(path + ".new", std::string(5000, 'x'));
         fs::last_write_time(path + ".new", fs::last_write_time(path));
         fs::rename(path + ".new", path);
       }},
  };
  const std::string path = dir_.file("body.xpr");
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<XprFile> image = loadChanged(imageBytes(5000, 9));
    c.change(path);
    const std::string theirs = readFile(path);
    EXPECT_EQ(image->save(), SaveResult::FAILED);
    EXPECT_TRUE(readFile(path) == theirs);
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
  // Its own save is no change: a second save of the image goes through.
  std::unique_ptr<XprFile> image = loadChanged(imageBytes(5000, 9));
  EXPECT_EQ(image->save(), SaveResult::OK);
  image->data()[1] ^= 0xFF;
  EXPECT_EQ(image->save(), SaveResult::OK);
  EXPECT_TRUE(readFile(path) == contentOf(*image));
}

// A save written ahead: the save to come puts it in the image's place and
// writes nothing more; given up, or met by an image another program changed
// meanwhile, it leaves the image as it is and no temporary, whether the
// temporary had a name from the start or none until its rename.
TEST_F(BinaryFileTest, SaveWrittenAheadIsPutInPlaceOrLeavesNothing) {
  namespace fs = std::filesystem;
  enum Then { SAVED, DROPPED, CHANGED_MEANWHILE, SAVED_WITH_BACKUP };
  struct Case {
    const char* name;
    bool named;  // the system has no unnamed files
    Then then;
  };
  const Case CASES[] = {
      {"saved", false, SAVED},
      {"saved, named from the start", true, SAVED},
      {"saved with a backup", false, SAVED_WITH_BACKUP},
      {"given up", false, DROPPED},
      {"given up, named from the start", true, DROPPED},
      {"the image changed meanwhile", false, CHANGED_MEANWHILE},
      {"the image changed meanwhile, named from the start", true, CHANGED_MEANWHILE},
  };
  const std::string path = dir_.file("body.xpr");
  const std::string old = imageBytes(3 << 20, 4);
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    fs::remove(path + ".bak");
    fs_.reset();
    if (c.named) fs_.fail("createUnnamed", 0, ENOTSUP);
    std::unique_ptr<XprFile> image = loadChanged(old, &fs_);
    const std::string ours = contentOf(*image);
    ASSERT_TRUE(image->prepareSave());
    EXPECT_TRUE(readFile(path) == old);
    // Windows has no unnamed files.
    EXPECT_EQ(tempFilesIn(dir_.path()).size(), c.named || IS_WINDOWS ? 1u : 0u);
    const int writes = fs_.count("write");
    switch (c.then) {
      case SAVED:
      case SAVED_WITH_BACKUP:
        image->keepBackups(c.then == SAVED_WITH_BACKUP);
        EXPECT_EQ(image->save(), SaveResult::OK);
        EXPECT_EQ(fs_.count("write"), writes);
        EXPECT_TRUE(readFile(path) == ours);
        EXPECT_FALSE(image->changedSinceLoad());
        if (c.then == SAVED_WITH_BACKUP) {
          EXPECT_TRUE(readFile(path + ".bak") == old);
        }
        break;
      case DROPPED:
        image->dropPreparedSave();
        EXPECT_TRUE(readFile(path) == old);
        break;
      case CHANGED_MEANWHILE: {
        auto time = fs::last_write_time(path);
        writeFile(path, std::string(old.size(), 'x'));
        fs::last_write_time(path, time + std::chrono::seconds(2));
        EXPECT_EQ(image->save(), SaveResult::FAILED);
        EXPECT_EQ(readFile(path), std::string(old.size(), 'x'));
        break;
      }
    }
    image.reset();
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
  // An image that cannot be written is not written ahead: its save fails as
  // it would have.
  std::unique_ptr<XprFile> image = loadChanged(old);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  EXPECT_FALSE(image->prepareSave());
  EXPECT_EQ(image->save(), SaveResult::CANNOT_WRITE);
  EXPECT_TRUE(readFile(path) == old);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
}

// A save written ahead takes the image's access as it is at the save: one
// made read-only meanwhile is refused and left as it is, and a new mode is
// the replacement's, as a save made then would have had it. A change of
// mode alone leaves the image's stamp as it was.
TEST_F(BinaryFileTest, SaveWrittenAheadTakesTheImagesAccessAsItIsThen) {
  struct Case {
    const char* name;
    unsigned mode;  // given meanwhile
    SaveResult result;
  };
  const Case CASES[] = {
      {"made read-only", 0444, SaveResult::CANNOT_WRITE},
      {"given another mode", 0640, SaveResult::OK},
  };
  const std::string path = dir_.file("body.xpr");
  const std::string old = imageBytes(100000, 5);
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // Windows keeps only a read-only bit.
    if (IS_WINDOWS && c.result == SaveResult::OK) continue;
    std::unique_ptr<XprFile> image = loadChanged(old);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string ours = contentOf(*image);
    ASSERT_TRUE(image->prepareSave());
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(image->save(), c.result);
    EXPECT_TRUE(readFile(path) == (c.result == SaveResult::OK ? ours : old));
    if (!IS_WINDOWS) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    image.reset();
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
}

TEST_F(BinaryFileTest, FileGrowingWhileReadIsReadToItsEndAndNotOverwritten) {
  const std::string old = imageBytes(5000, 10);
  writeFile(dir_.file("body.xpr"), old);
  bool grown = false;
  fs_.beforeFirstRead([&] {
    std::ofstream(dir_.file("body.xpr"), std::ios::binary | std::ios::app) << "TAIL";
    grown = true;
  });
  XprFile image(dir_.file("body"), &fs_);
  ASSERT_EQ(image.load(), LoadResult::OK);
  ASSERT_TRUE(grown);  // the other program wrote
  EXPECT_TRUE(contentOf(image) == old + "TAIL");
  EXPECT_EQ(image.save(), SaveResult::FAILED);
  EXPECT_TRUE(readFile(dir_.file("body.xpr")) == old + "TAIL");
}

TEST_F(BinaryFileTest, LockStaysWithTheImageAcrossItsSaves) {
  writeFile(dir_.file("body.xpr"), "old image");
  const std::string name = dir_.file("body.xpr");
  FileLock first;
  ASSERT_EQ(first.acquire(name).result, IoResult::OK);
  FileLock second;
  EXPECT_EQ(second.acquire(name, 100).result, IoResult::LOCKED);
  EXPECT_FALSE(second.held());
  XprFile image(dir_.file("body"));
  ASSERT_EQ(image.load(), LoadResult::OK);  // the lock keeps no one from reading
  EXPECT_TRUE(first.holds(image.stamp()));
  image.data()[0] = 'N';
  ASSERT_EQ(image.save(&first), SaveResult::OK);
  // The name is now the replacement's, locked before it got the name.
  EXPECT_TRUE(first.holds(image.stamp()));
  EXPECT_EQ(second.acquire(name, 100).result, IoResult::LOCKED);
  first.release();
  EXPECT_EQ(second.acquire(name, 100).result, IoResult::OK);
  EXPECT_EQ(FileLock().acquire(dir_.file("none.xpr"), 100).result, IoResult::NOT_FOUND);
}

// Where a rename cannot replace a file whose lock is open (Windows without
// POSIX renames), the old lock goes just before the rename. A run that
// takes it in that moment holds the old file, which its load then shows
// is not the image; the image's lock is the first run's all along, and no
// file is left beside it.
TEST_F(BinaryFileTest, LockTakenDuringTheHandOffIsSeenNotToHoldTheImage) {
  const std::string name = dir_.file("body.xpr");
  writeFile(name, "old image");
  FileLock first(&fs_);
  ASSERT_TRUE(first.acquire(name).ok());
  XprFile image(dir_.file("body"), &fs_);
  ASSERT_EQ(image.load(), LoadResult::OK);
  const FileStamp old = image.stamp();
  image.data()[0] = 'N';
  // The rename refused as an open file's, then the other run in the gap.
  fs_.fail("rename", 1, EACCES);
  bool tookOld = false;
  fs_.before("rename", 2, [&] {
    FileLock second;
    tookOld = second.acquire(name, 0).ok() && second.holds(old);
  });
  ASSERT_EQ(image.save(&first), SaveResult::OK);
  EXPECT_TRUE(tookOld);
  XprFile theirs(dir_.file("body"));
  ASSERT_EQ(theirs.load(), LoadResult::OK);
  EXPECT_EQ(contentOf(theirs), "Nld image");
  EXPECT_FALSE(theirs.stamp().file == old.file && theirs.stamp().device == old.device);
  EXPECT_TRUE(first.holds(theirs.stamp()));
  FileLock third;
  EXPECT_EQ(third.acquire(name, 100).result, IoResult::LOCKED);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

// Where an open file cannot be replaced (Windows), another program that
// holds an image open for a moment (another run's read ahead, a check run)
// holds its save's rename off: it is tried again, for an image saved
// without the model's lock too, and the save goes through.
TEST_F(BinaryFileTest, RenameRefusedWhileTheImageIsOpenIsTriedAgain) {
  writeFile(dir_.file("body.xpr"), "old image");
  XprFile image(dir_.file("body"), &fs_);
  ASSERT_EQ(image.load(), LoadResult::OK);
  image.data()[0] = 'N';
  fs_.fail(Call::Rename, "body.xpr", 1, EACCES);
  fs_.fail(Call::Rename, "body.xpr", 2, EBUSY);
  ASSERT_EQ(image.save(), SaveResult::OK);
  EXPECT_EQ(readFile(dir_.file("body.xpr")), "Nld image");
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

// A waiting run holds no file open between its tries, so where an open file
// cannot be replaced it does not keep the holder's save from its rename.
TEST_F(BinaryFileTest, WaitingRunLetsTheHoldersSaveThrough) {
  const std::string name = dir_.file("body.xpr");
  writeFile(name, "old image");
  FileLock first;
  ASSERT_TRUE(first.acquire(name).ok());
  XprFile image(dir_.file("body"));
  ASSERT_EQ(image.load(), LoadResult::OK);
  image.data()[0] = 'N';
  IoStatus waited;
  std::thread waiter([&] {
    FileLock second;
    waited = second.acquire(name, 5000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(image.save(&first), SaveResult::OK);
  first.release();
  waiter.join();
  EXPECT_EQ(waited.result, IoResult::OK);
  EXPECT_EQ(readFile(name), "Nld image");
}

TEST_F(BinaryFileTest, SecondRunWaitsForTheLockAndSeesTheFirstRunsSave) {
#ifdef _WIN32
  GTEST_SKIP() << "a second process is forked";
#else
  writeFile(dir_.file("body.xpr"), "old image");
  const std::string name = dir_.file("body.xpr");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  pid_t first = fork();
  if (first == 0) {
    // The first run: locks, says so, saves twice a while apart (as the XPR
    // and CAT stages do), ends holding the lock.
    FileLock lock;
    if (!lock.acquire(name).ok()) _exit(1);
    XprFile image(dir_.file("body"));
    if (image.load() != LoadResult::OK || write(ready[1], "L", 1) != 1) _exit(1);
    for (char mark : {'F', 'G'}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      image.data()[mark - 'F'] = mark;
      if (image.save(&lock) != SaveResult::OK) _exit(1);
    }
    _exit(0);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  auto start = std::chrono::steady_clock::now();
  FileLock lock;
  int notices = 0;
  EXPECT_EQ(lock.acquire(name, 10000, [&] { ++notices; }).result, IoResult::OK);
  EXPECT_EQ(notices, 0);  // a wait under a second goes unannounced
  auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(waited, std::chrono::milliseconds(350));
  // It loads what the first run saved last, and its own save loses nothing.
  XprFile image(dir_.file("body"));
  ASSERT_EQ(image.load(), LoadResult::OK);
  EXPECT_EQ(contentOf(image), "FGd image");
  image.data()[2] = 'S';
  EXPECT_EQ(image.save(&lock), SaveResult::OK);
  EXPECT_EQ(readFile(name), "FGS image");
#endif
}

// A file system that locks only a file open for writing, as NFS does
// (flock() becomes a byte-range lock there): an exclusive lock on a file
// open for reading fails with EBADF. The file system has locks, so the
// model's lock must be taken, not given up as refused.
class WritableLockFileSystem : public FaultyFileSystem {
 public:
  int open(const std::string& name, Handle* file) override {
    int e = FaultyFileSystem::open(name, file);
    if (e == 0) readOnly_.push_back(*file);
    return e;
  }
  int close(Handle file) override {
    readOnly_.erase(std::remove(readOnly_.begin(), readOnly_.end(), file), readOnly_.end());
    return FaultyFileSystem::close(file);
  }
  int lock(Handle file) override {
    if (std::find(readOnly_.begin(), readOnly_.end(), file) != readOnly_.end()) return EBADF;
    return FaultyFileSystem::lock(file);
  }

 private:
  std::vector<Handle> readOnly_;
};

TEST_F(BinaryFileTest, LockIsTakenWhereOnlyAFileOpenForWritingCanBeLocked) {
  const std::string name = dir_.file("body.xpr");
  writeFile(name, "old image");
  WritableLockFileSystem fs;
  FileLock first(&fs);
  const IoStatus locked = first.acquire(name, 100);
  EXPECT_EQ(locked.result, IoResult::OK) << "error " << locked.error;
  EXPECT_TRUE(first.held());
  WritableLockFileSystem otherFs;
  FileLock second(&otherFs);
  EXPECT_EQ(second.acquire(name, 100).result, IoResult::LOCKED);
}

}  // namespace

// A file read as parts side by side reads as one read from the start would.
class ReadInPartsTest : public ::testing::Test {
 protected:
  // Reads body.xpr with a buffer for `looked` bytes, as if that were the
  // size looked up by name.
  IoStatus read(FileSystem* fs, uint64_t looked, unsigned threads, uint64_t partBytes,
                std::string* content) {
    std::unique_ptr<uint8_t[]> data(new uint8_t[looked + 1]);
    uint64_t size = looked;
    FileStamp stamp;
    IoStatus s = readFileToEnd(fs, dir_.file("body.xpr"), &data, &size, &stamp, threads, partBytes);
    if (s.ok()) content->assign(reinterpret_cast<const char*>(data.get()), size);
    return s;
  }
  TempDir dir_;
};

TEST_F(ReadInPartsTest, PartsMakeTheWholeFileAndItsGrowth) {
  struct Case {
    size_t size;
    unsigned threads;
    uint64_t partBytes;
  } cases[] = {
      {8192, 2, 4096},           {(1 << 20) + 13, 3, 4096},   {(1 << 20) + 13, 8, 65536},
      {(3 << 20) + 5, 15, 4096}, {(3 << 20) + 5, 2, 1 << 20}, {100000, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.size << " bytes, " << c.threads << " threads, parts of " << c.partBytes);
    const std::string whole = imageBytes(c.size, static_cast<unsigned>(c.size));
    writeFile(dir_.file("body.xpr"), whole);
    std::string content;
    ASSERT_TRUE(read(realFileSystem(), c.size, c.threads, c.partBytes, &content).ok());
    EXPECT_TRUE(content == whole);
    // Grown since its size was looked up: the rest is read by position too.
    ASSERT_TRUE(read(realFileSystem(), c.size - 4000, c.threads, c.partBytes, &content).ok());
    EXPECT_TRUE(content == whole);
    // Shrunk: short, as a read from the start would be.
    EXPECT_EQ(read(realFileSystem(), c.size + 1, c.threads, c.partBytes, &content).result,
              IoResult::SHORT);
  }
}

// A text is read to its end whatever size the file had when opened: one
// that grew or shrank before its first read is read as it then stands, an
// interrupted read is taken again, and a failed one fails the whole read.
TEST_F(ReadInPartsTest, ATextIsReadToItsEndWhateverItsSizeWas) {
  const std::string opened = imageBytes(200000, 7);
  const std::string grown = opened + imageBytes(300000, 8);
  struct Case {
    const char* name;
    std::string before;  // at the open
    std::string after;   // at the first read
    int failedRead;      // this read call fails (0: none)
    int error;
    bool ok;
  } cases[] = {
      {"as opened", opened, opened, 0, 0, true},
      {"grown", opened, grown, 0, 0, true},
      {"shrunk", opened, opened.substr(0, 1000), 0, 0, true},
      {"emptied", opened, "", 0, 0, true},
      {"empty, then filled", "", opened, 0, 0, true},
      {"interrupted", opened, opened, 1, EINTR, true},
      {"grown, its rest interrupted", opened, grown, 2, EINTR, true},
      {"failed", opened, opened, 1, EIO, false},
      {"grown, its rest failed", opened, grown, 2, EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir_.file("body01_org.dxf");
    writeFile(name, c.before);
    FaultyFileSystem fs;
    fs.beforeFirstRead([&] { writeFile(name, c.after); });
    if (c.failedRead) fs.fail("read", c.failedRead, c.error);
    std::string text = "left from before";
    const IoStatus s = readTextFile(&fs, name, &text);
    // The change and the fault met the read: an interrupted read taken
    // again is told from one never interrupted.
    EXPECT_TRUE(fs.allFired());
    EXPECT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(text == c.after);
    }
  }
}

// Records what a watched read tells, and whether the bytes it was told of
// were in the buffer then.
class RecordingWatcher : public ReadWatcher {
 public:
  explicit RecordingWatcher(const std::string& file) : file_(file) {}
  void reading(const uint8_t* data, uint64_t size, const uint64_t* partStarts,
               size_t parts) override {
    data_ = data;
    size_ = size;
    starts_.assign(partStarts, partStarts + parts);
    arrivals_.assign(parts, std::vector<uint64_t>());
    faithful_.assign(parts, 1);
  }
  // Each part's thread writes its own records only.
  void arrived(size_t part, uint64_t to) override {
    const uint64_t from = starts_[part];
    if (memcmp(data_ + from, file_.data() + from, to - from) != 0) faithful_[part] = 0;
    arrivals_[part].push_back(to);
  }

  const std::string& file_;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  std::vector<uint64_t> starts_;
  std::vector<std::vector<uint64_t>> arrivals_;
  std::vector<char> faithful_;
};

// A watched read tells of every byte it was asked for, part by part, on
// the part's thread, once the bytes are in, and in pieces small enough to
// be worked on while they are near the processor; a file that grew is read
// whole, the watcher told of the size looked up only.
TEST_F(ReadInPartsTest, AWatchedReadTellsOfEachPieceAsItArrives) {
  struct Case {
    size_t size;
    uint64_t looked;  // the size looked up by name
    unsigned threads;
    uint64_t partBytes;
    size_t parts;  // told by reading()
  } cases[] = {
      {(3 << 20) + 5, (3 << 20) + 5, 1, 1 << 20, 1}, {(3 << 20) + 5, (3 << 20) + 5, 4, 1 << 20, 3},
      {(5 << 20) + 1, (5 << 20) + 1, 8, 1 << 20, 5}, {1000, 1000, 4, 100, 4},
      {(2 << 20) + 9, (2 << 20) - 7, 2, 1 << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.threads << " threads");
    const std::string whole = imageBytes(c.size, static_cast<unsigned>(c.size));
    writeFile(dir_.file("body.xpr"), whole);
    std::unique_ptr<uint8_t[]> data(new uint8_t[c.looked]);
    uint64_t size = c.looked;
    FileStamp stamp;
    RecordingWatcher watcher(whole);
    IoStatus s = readFileToEnd(realFileSystem(), dir_.file("body.xpr"), &data, &size, &stamp,
                               c.threads, c.partBytes, nullptr, &watcher);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(watcher.size_, c.looked);
    ASSERT_EQ(watcher.starts_.size(), c.parts);
    EXPECT_EQ(watcher.starts_[0], 0u);
    for (size_t k = 0; k < c.parts; ++k) {
      SCOPED_TRACE(k);
      const uint64_t end = k + 1 < c.parts ? watcher.starts_[k + 1] : c.looked;
      ASSERT_LT(watcher.starts_[k], end);
      EXPECT_TRUE(watcher.faithful_[k]);
      uint64_t at = watcher.starts_[k];
      for (uint64_t to : watcher.arrivals_[k]) {
        EXPECT_GT(to, at);
        EXPECT_LE(to - at, WATCHED_PIECE_BYTES);
        at = to;
      }
      EXPECT_EQ(at, end);  // the part's last piece ends where the next begins
    }
  }
}

// Fails every read by position that reaches offset, from whichever thread;
// every other call is the system's.
class FailingFromOffset : public FileSystemWrapper {
 public:
  explicit FailingFromOffset(uint64_t offset, int error)
      : FileSystemWrapper(realFileSystem()), offset_(offset), error_(error) {}
  int readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) override {
    if (offset + size > offset_) return error_;
    return target()->readAt(file, offset, data, size, got);
  }

 private:
  const uint64_t offset_;
  const int error_;
};

// A read asked to stop is given up, read in parts or not, and says so.
TEST_F(ReadInPartsTest, AStoppedReadIsGivenUp) {
  const size_t size = (1 << 20) + 7;
  writeFile(dir_.file("body.xpr"), imageBytes(size, 4));
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    uint64_t got = size;
    FileStamp stamp;
    const std::atomic<bool> stop{true};
    IoStatus s = readFileToEnd(realFileSystem(), dir_.file("body.xpr"), &data, &got, &stamp,
                               threads, 4096, &stop);
    EXPECT_EQ(s.result, IoResult::SHORT);
    EXPECT_EQ(s.error, ECANCELED);
  }
}

TEST_F(ReadInPartsTest, AFailingPartFailsTheRead) {
  const size_t size = (1 << 20) + 7;
  writeFile(dir_.file("body.xpr"), imageBytes(size, 3));
  for (uint64_t from : {uint64_t(0), uint64_t(size / 2), uint64_t(size - 1)}) {
    SCOPED_TRACE(from);
    FailingFromOffset fs(from, EIO);
    std::string content;
    IoStatus s = read(&fs, size, 4, 65536, &content);
    EXPECT_EQ(s.result, IoResult::SHORT);
    EXPECT_EQ(s.error, EIO);
  }
}
