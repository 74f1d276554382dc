// FileAccess on real files in a temporary directory: the recording directory "rec", and beside
// it "outside" with a file a hostile name must never reach.
#include "recording/file_access.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/string_exception.h"
#include "tests/support/process.h"

namespace recording {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Tests compare the outside file with this text afterwards, so an open that emptied or overwrote
// it shows up even when the returned message was right.
const char kSecret[] = "do not touch";

bool holdsControlCharacter(const std::string& text) {
  // Read as unsigned char, so that a byte such as 0xC3 compares as 195; as a signed char it would
  // be negative, fall below 0x20 and count as a control character.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Builds the layout on disk when constructed and hands out its paths. An instance must outlive
// each path a test still uses, since `temp_` owns the directory they lie in.
class Directories {
 public:
  Directories() {
    fs::create_directories(rec());
    fs::create_directories(outside());
    // Written last, because "outside" has to exist before a file can be put in it. It stays the
    // only entry there, which expectSecretUntouched() relies on.
    writeFile(secret(), kSecret);
  }
  std::string rec() const { return temp_.file("rec"); }
  std::string outside() const { return temp_.file("outside"); }
  std::string secret() const { return temp_.file("outside/secret"); }
  std::string root() const { return temp_.path(); }

 private:
  TempDir temp_;
};

// ---- check(): the lexical rules, as a table -----------------------------------------------

struct NameCase {
  // Shown through SCOPED_TRACE, so a failure inside the loop names the row it came from.
  const char* what;
  std::string name;   // "@" stands for the temporary directory
  std::string error;  // empty: accepted; else the whole message, "@" again the directory
};

std::string expand(std::string text, const std::string& root) {
  // The search resumes behind the inserted text, so an "@" within `root` itself is not replaced
  // again, which could loop forever. With root "/tmp/x", "@/rec" becomes "/tmp/x/rec" and the next
  // search starts at index 6.
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size()))
    text.replace(at, 1, root);
  return text;
}

// The NUL row passes its length, 12, because a string built from the bare literal would end at the
// NUL and test the harmless name "@/rec/a". Names with two defects also fix which rule answers
// first: "../rec/a.ts" is relative too, yet is refused for its `..`, and "@/rec/." is refused for
// its ending rather than as the directory itself.
const NameCase kRestrictedNames[] = {
    {"plain", "@/rec/show.ts", ""},
    {"nested", "@/rec/2026/show.ts", ""},
    {"doubled slashes and dots", "@//rec/./show.ts", ""},
    {"high bytes", "@/rec/\xC3\xA9t\xC3\xA9.ts", ""},
    {"empty", "", "File name is empty"},
    {"NUL", std::string("@/rec/a\0b.ts", 12),
     "File name '@/rec/a\\0b.ts' holds a control character"},
    {"carriage return", "@/rec/a\r.ts", "File name '@/rec/a\\r.ts' holds a control character"},
    {"line feed", "@/rec/a\n.ts", "File name '@/rec/a\\n.ts' holds a control character"},
    {"tab", "@/rec/a\t.ts", "File name '@/rec/a\\x09.ts' holds a control character"},
    {"DEL", "@/rec/a\x7F.ts", "File name '@/rec/a\\x7F.ts' holds a control character"},
    {"dot-dot leading", "../rec/a.ts", "File name '../rec/a.ts' has a '..' component"},
    {"dot-dot inside", "@/rec/../escaped.ts",
     "File name '@/rec/../escaped.ts' has a '..' component"},
    {"dot-dot last", "@/rec/sub/..", "File name '@/rec/sub/..' has a '..' component"},
    {"dot-dot between backslashes", "@/rec/a\\..\\b.ts",
     "File name '@/rec/a\\..\\b.ts' has a '..' component"},
    {"trailing slash", "@/rec/sub/", "File name '@/rec/sub/' does not name a file"},
    {"relative", "show.ts",
     "File 'show.ts' is outside the recording directories (the name is relative)"},
    {"outside", "@/outside/secret", "File '@/outside/secret' is outside the recording directories"},
    {"prefix but not beneath", "@/recx/a.ts",
     "File '@/recx/a.ts' is outside the recording directories"},
    {"the directory itself", "@/rec", "File '@/rec' is outside the recording directories"},
    {"dots making a name look longer", "@/rec/.", "File name '@/rec/.' does not name a file"},
};

TEST(FileAccessCheck, RestrictedNames) {
  Directories dirs;
  const FileAccess access({dirs.rec()});
  // None of the files named in the accepted rows is created, so acceptance also shows that check()
  // does not need the file to exist.
  for (const NameCase& c : kRestrictedNames) {
    SCOPED_TRACE(c.what);
    const platform::Status status = access.check(expand(c.name, dirs.root()));
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      // Compared whole rather than by substring, so a changed reason, a missing escape or a
      // wrongly quoted name fails the row.
      EXPECT_EQ(status.message(), expand(c.error, dirs.root()));
      EXPECT_FALSE(holdsControlCharacter(status.message()));
    }
  }
}

// The same name forms that a restricted instance turns away for their place, relative or elsewhere
// on the disk, pass here; `..`, control characters and a trailing slash do not.
TEST(FileAccessCheck, WithoutDirectoriesOnlyTheRulesThatAlwaysApplyRefuse) {
  const FileAccess access;
  EXPECT_FALSE(access.restricted());
  EXPECT_TRUE(access.check("show.ts").ok());
  EXPECT_TRUE(access.check("/anywhere/show.ts").ok());
  EXPECT_THAT(access.check("/srv/tv/../x.ts").message(), HasSubstr("'..' component"));
  // The length 3 keeps the NUL and the "b" behind it in the name.
  EXPECT_THAT(access.check(std::string("a\0b", 3)).message(), HasSubstr("control character"));
  EXPECT_THAT(access.check("/srv/tv/").message(), HasSubstr("does not name a file"));
}

TEST(FileAccessDirectories, MadeAbsoluteWithoutTrailingSlashesAndDotDotRefused) {
  Directories dirs;
  // Taken before the constructor runs, as that is when relative directories are resolved against
  // the working directory.
  const std::string cwd = fs::current_path().string();
  // One entry for each normalization: two trailing slashes, a relative path with a `.` component,
  // and the root, which must stay "/" although trailing slashes are dropped elsewhere.
  // "relative/dir" need not exist.
  const FileAccess access({dirs.rec() + "//", "relative/./dir/", "/"});
  EXPECT_EQ(access.directories(),
            (std::vector<std::string>{dirs.rec(), cwd + "/relative/dir", "/"}));
  EXPECT_TRUE(access.restricted());

  // Each bad directory is the only one in its list, so each throw can be put down to that entry.
  EXPECT_THROW(FileAccess({"/srv/tv/../etc"}), StringException);
  EXPECT_THROW(FileAccess({""}), StringException);
  EXPECT_THROW(FileAccess({"/srv/tv\n"}), StringException);
}

// ---- opening: both resolutions, so the walk is tried on kernels that have openat2 ----------

class FileAccessOpen : public testing::TestWithParam<FileAccess::Resolution> {
 protected:
  // Builds a new FileAccess at each call, so nothing carries over between two calls within a test;
  // only the directories on disk are shared.
  FileAccess access() const { return FileAccess({dirs_.rec()}, GetParam()); }
  bool walking() const { return GetParam() == FileAccess::Resolution::walk; }
  std::string rec(const std::string& name) const { return dirs_.rec() + "/" + name; }
  // The message a name through `link` gets, by resolution: openat2 sees it lead out, the walk
  // follows no symlink at all.
  std::string throughLinkMessage(const std::string& name) const {
    return "File '" + name + "' " +
           (walking() ? "is reached through a symbolic link, which is not followed"
                      : "leads out of the recording directories");
  }
  // The entry count catches what the content check can't: a new file created in "outside" through
  // a link. Exactly one entry, the secret, may be there.
  void expectSecretUntouched() const {
    EXPECT_EQ(readFile(dirs_.secret()), kSecret);
    EXPECT_EQ(std::distance(fs::directory_iterator(dirs_.outside()), fs::directory_iterator()), 1);
  }

  // googletest constructs a fresh fixture for each test and parameter, so links and files left by
  // one run are not seen by the next.
  Directories dirs_;
};

INSTANTIATE_TEST_SUITE_P(Resolutions, FileAccessOpen,
                         testing::Values(FileAccess::Resolution::automatic,
                                         FileAccess::Resolution::walk),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test's name, so it must
                           // be unique and hold only letters, digits or underscores.
                           return info.param == FileAccess::Resolution::walk ? "walk" : "automatic";
                         });

TEST_P(FileAccessOpen, CreatesANewFileBeneathTheDirectory) {
  // Made by the test because openForCapture() creates the file but not the directories above it.
  fs::create_directories(rec("2026"));
  platform::Result<int> fd = access().openForCapture(rec("2026/show.ts"));
  ASSERT_TRUE(fd.ok()) << fd.message();
  EXPECT_EQ(write(*fd, "abc", 3), 3);
  close(*fd);
  EXPECT_EQ(readFile(rec("2026/show.ts")), "abc");
  platform::Result<int64_t> size = access().fileSize(rec("2026/show.ts"));
  ASSERT_TRUE(size.ok()) << size.message();
  EXPECT_EQ(*size, 3);
}

TEST_P(FileAccessOpen, EmptiesAnExistingRegularFileInPlace) {
  writeFile(rec("old.ts"), "previous recording");
  struct stat before;
  ASSERT_EQ(stat(rec("old.ts").c_str(), &before), 0);
  platform::Result<int> fd = access().openForCapture(rec("old.ts"));
  ASSERT_TRUE(fd.ok()) << fd.message();
  struct stat opened;
  ASSERT_EQ(fstat(*fd, &opened), 0);
  // The same inode shows that the existing file was emptied, not unlinked and replaced by a new
  // one of the same name.
  EXPECT_EQ(opened.st_ino, before.st_ino);
  EXPECT_EQ(opened.st_size, 0);
  // Written at the start, not after the old contents: the descriptor is not in append mode and
  // the file really was emptied.
  EXPECT_EQ(write(*fd, "new", 3), 3);
  close(*fd);
  EXPECT_EQ(readFile(rec("old.ts")), "new");
}

TEST_P(FileAccessOpen, SymlinkLeadingOutIsRefusedAndItsTargetUntouched) {
  fs::create_symlink(dirs_.secret(), rec("link.ts"));  // last component
  fs::create_symlink(dirs_.outside(), rec("out"));     // a directory on the way
  // A relative target is resolved from the link's own directory, so this leads from "rec" up and
  // into "outside".
  fs::create_symlink("../outside/secret", rec("relative.ts"));

  // A link as last component gets the same message from both resolutions, unlike a link on the
  // way.
  for (const char* name : {"link.ts", "relative.ts"}) {
    SCOPED_TRACE(name);
    platform::Result<int> fd = access().openForCapture(rec(name));
    EXPECT_EQ(fd.message(), "File '" + rec(name) + "' is a symbolic link");
  }
  // One target exists and the other doesn't: the first could be emptied, the second created, and
  // both must get the same answer.
  for (const char* name : {"out/secret", "out/new.ts"}) {
    SCOPED_TRACE(name);
    platform::Result<int> fd = access().openForCapture(rec(name));
    EXPECT_EQ(fd.message(), throughLinkMessage(rec(name)));
  }
  expectSecretUntouched();
}

TEST_P(FileAccessOpen, DanglingSymlinkIsNotCreatedThrough) {
  const std::string target = dirs_.outside() + "/created-through-link";
  // The target doesn't exist, so an open with O_CREAT that followed the link would create it in
  // "outside".
  fs::create_symlink(target, rec("dangling.ts"));
  EXPECT_EQ(access().openForCapture(rec("dangling.ts")).message(),
            "File '" + rec("dangling.ts") + "' is a symbolic link");
  // symlink_status does not follow links, so anything left at the target path, even another link,
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  expectSecretUntouched();
}

// The target lies within the recording directory, so the refusal rests on the last component being
// a link, not on where it leads.
TEST_P(FileAccessOpen, SymlinkPointingInsideIsRefusedAsLastComponent) {
  writeFile(rec("real.ts"), "keep");
  fs::create_symlink("real.ts", rec("alias.ts"));
  EXPECT_EQ(access().openForCapture(rec("alias.ts")).message(),
            "File '" + rec("alias.ts") + "' is a symbolic link");
  EXPECT_EQ(access().fileSize(rec("alias.ts")).message(),
            "File '" + rec("alias.ts") + "' is a symbolic link");
  EXPECT_EQ(readFile(rec("real.ts")), "keep");
}

TEST_P(FileAccessOpen, HardLinkToAFileOutsideIsNotEmptied) {
  // A hard link is an ordinary directory entry for the same inode: its path lies beneath "rec" and
  // no symlink is involved, so only the link count, 2 here, gives it away.
  fs::create_hard_link(dirs_.secret(), rec("hard.ts"));
  EXPECT_EQ(access().openForCapture(rec("hard.ts")).message(),
            "File '" + rec("hard.ts") + "' has other hard links");
  expectSecretUntouched();
}

TEST_P(FileAccessOpen, FifoAndDirectoryAreNotRegularFiles) {
  ASSERT_EQ(mkfifo(rec("pipe.ts").c_str(), 0666), 0);
  fs::create_directories(rec("folder.ts"));
  for (const char* name : {"pipe.ts", "folder.ts"}) {
    SCOPED_TRACE(name);
    // A FIFO without a reader would block an ordinary open for writing: this must return.
    EXPECT_EQ(access().openForCapture(rec(name)).message(),
              "File '" + rec(name) + "' is not a regular file");
    // fileSize() must refuse them as well, rather than report a size that belongs to no recording.
    EXPECT_EQ(access().fileSize(rec(name)).message(),
              "File '" + rec(name) + "' is not a regular file");
  }
  // The refused open must leave the FIFO in place, not replace it with a regular file.
  EXPECT_TRUE(fs::is_fifo(rec("pipe.ts")));
}

TEST_P(FileAccessOpen, MissingDirectories) {
  // Here the recording directory opens but a directory beneath it is missing; below, the recording
  // directory itself is missing, and the message blames that instead.
  EXPECT_EQ(
      access().openForCapture(rec("no-such-dir/show.ts")).message(),
      "Cannot create file '" + rec("no-such-dir/show.ts") + "': its directory does not exist");
  // Construction succeeds with a directory that doesn't exist; the failure comes at the first use.
  const FileAccess gone({dirs_.root() + "/gone"}, GetParam());
  EXPECT_EQ(gone.openForCapture(dirs_.root() + "/gone/show.ts").message(),
            "Recording directory '" + dirs_.root() +
                "/gone' cannot be opened: No such file or "
                "directory");
}

TEST_P(FileAccessOpen, FileSizeOutsideTellsNothingAboutExistence) {
  const std::string missing = dirs_.outside() + "/missing";
  // One name exists and one doesn't, and the two messages may differ in nothing but the name.
  const platform::Result<int64_t> existing = access().fileSize(dirs_.secret());
  const platform::Result<int64_t> absent = access().fileSize(missing);
  EXPECT_EQ(existing.message(),
            "File '" + dirs_.secret() + "' is outside the recording directories");
  EXPECT_EQ(absent.message(), "File '" + missing + "' is outside the recording directories");

  // Through a symlink that leads out: the same answer for a target that exists and one that
  // does not.
  fs::create_symlink(dirs_.outside(), rec("out"));
  EXPECT_EQ(access().fileSize(rec("out/secret")).message(), throughLinkMessage(rec("out/secret")));
  EXPECT_EQ(access().fileSize(rec("out/missing")).message(),
            throughLinkMessage(rec("out/missing")));

  // Inside, a missing file may say so.
  EXPECT_EQ(access().fileSize(rec("missing.ts")).message(),
            "File '" + rec("missing.ts") + "' does not exist");
}

TEST_P(FileAccessOpen, FreeSpaceOfTheDirectoryThatWouldHoldTheFile) {
  fs::create_directories(rec("2026"));
  // Neither file exists: the answer comes from the directory that would hold it, so it can be
  // asked for before a recording is created.
  for (const char* name : {"show.ts", "2026/show.ts"}) {
    SCOPED_TRACE(name);
    platform::Result<int64_t> free = access().freeSpace(rec(name));
    ASSERT_TRUE(free.ok()) << free.message();
    EXPECT_GT(*free, 0);
  }
  EXPECT_THAT(access().freeSpace(rec("no-such-dir/show.ts")).message(),
              HasSubstr("No such file or directory"));
  // The secret exists and its file system has free space, so this refusal can only come from
  // check().
  EXPECT_THAT(access().freeSpace(dirs_.secret()).message(),
              HasSubstr("outside the recording directories"));
}

// ---- without recording directories ---------------------------------------------------------

TEST(FileAccessUnrestricted, OpensAnyPathButNoSymlinkAndNoDevice) {
  Directories dirs;
  // No directories given, so names go straight to the open; the symlink and file type rules must
  // still hold there.
  const FileAccess access;
  platform::Result<int> fd = access.openForCapture(dirs.root() + "/free.ts");
  ASSERT_TRUE(fd.ok()) << fd.message();
  close(*fd);
  EXPECT_TRUE(fs::is_regular_file(dirs.root() + "/free.ts"));

  fs::create_symlink(dirs.secret(), dirs.root() + "/link.ts");
  EXPECT_THAT(access.openForCapture(dirs.root() + "/link.ts").message(),
              HasSubstr("is a symbolic link"));
  EXPECT_EQ(readFile(dirs.secret()), kSecret);

  // A character device that an ordinary open for writing would accept, with failures showing only
  // at the first write.
  EXPECT_EQ(access.openForCapture("/dev/full").message(), "File '/dev/full' is not a regular file");
  platform::Result<int64_t> free = access.freeSpace(dirs.root() + "/free.ts");
  ASSERT_TRUE(free.ok()) << free.message();
  EXPECT_GT(*free, 0);
}

}  // namespace
}  // namespace recording
