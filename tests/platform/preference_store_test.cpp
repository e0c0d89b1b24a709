#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <iterator>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/errors.h"
#include "platform/core/preference_store.h"
#include "platform/core/private_file.h"
#include "support/qt_message_capture.h"
#include "support/task_runner.h"

namespace zorv {
namespace {

// While alive, no file of this process may grow past `bytes`: a write beyond that fails the way
// it does on a full disk (EFBIG where the disk says ENOSPC), with no privileges needed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_before);
    _signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _before;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_before);
    std::signal(SIGXFSZ, _signal);
  }

 private:
  rlimit _before{};
  void (*_signal)(int) = nullptr;
};

std::string contentOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<unreadable>";
}

TEST(FilePreferenceStore, RoundTripsEveryTypeWithOwnerOnlyPermissions) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs/preferences.json");
  {
    FilePreferenceStore s(path);
    test::runTask(s.setBool("b", true));
    test::runTask(s.setInt("i", 1'700'000'000'123));
    test::runTask(s.setDouble("d", 1.0));
    test::runTask(s.setString("s", QStringLiteral("ünïcode")));
    test::runTask(s.setStringList("l", {"a", "b"}));
    test::runTask(s.remove("missing"));
  }
  EXPECT_EQ(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
  FilePreferenceStore s(path);
  EXPECT_EQ(s.getBool("b"), true);
  EXPECT_EQ(s.getInt("i"), 1'700'000'000'123);
  EXPECT_EQ(s.getDouble("d"), 1.0);  // a double stays a double even when whole
  EXPECT_EQ(s.getString("s"), QStringLiteral("ünïcode"));
  EXPECT_EQ(s.getStringList("l"), QStringList({"a", "b"}));
}

TEST(PreferenceStore, AValueOfAnotherTypeReadsAsAbsent) {
  MemoryPreferenceStore s;
  test::runTask(s.setString("n", "5"));
  test::runTask(s.setInt("i", 1));
  EXPECT_FALSE(s.getInt("n").has_value());
  EXPECT_FALSE(s.getBool("i").has_value());
  EXPECT_FALSE(s.getDouble("i").has_value());
  EXPECT_TRUE(s.contains("n"));
}

TEST(FilePreferenceStore, CorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
  QTemporaryDir dir;
  const QString path = dir.filePath("preferences.json");
  for (const QByteArray& bad : {QByteArray("{\"a\": tru"), QByteArray("[1,2]"), QByteArray("\xff\xfe")}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bad);
    f.close();
    test::QtMessageCapture log;
    FilePreferenceStore s(path);
    EXPECT_TRUE(s.keys().isEmpty());
    // One line naming the file, and nothing of what it held.
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(path)) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains("tru") || lines[0].contains("[1,2]")) << lines[0].toStdString();
    QFile aside(path + ".corrupt");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), bad);
    EXPECT_FALSE(QFile::exists(path));
  }
}

// While alive, every file read fails with `reason`, the way a disk or a permission fails it.
class FailingReads {
 public:
  explicit FailingReads(const QString& reason) {
    setFileReaderForTesting([reason](const QString&) {
      return FileRead{FileRead::Outcome::Failed, {}, reason};
    });
  }
  ~FailingReads() { setFileReaderForTesting(nullptr); }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
};

TEST(FilePreferenceStore, AFileThatCannotBeReadStaysAndIsNeverWrittenOver) {
  for (const QString& reason : {QStringLiteral("Permission denied"), QStringLiteral("Input/output error")}) {
    SCOPED_TRACE(reason.toStdString());
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    {
      FilePreferenceStore s(path);
      test::runTask(s.setString("device_id", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"));
      test::runTask(s.setBool("kill_switch", true));
    }
    ASSERT_TRUE(writePrivateFile(path + ".corrupt", "an older bad file"));
    const std::string before = contentOf(path);
    {
      FailingReads failing(reason);
      test::QtMessageCapture log;
      FilePreferenceStore s(path);
      EXPECT_TRUE(s.keys().isEmpty()) << "the store runs on its defaults";
      const QStringList lines = log.lines();
      ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
      EXPECT_TRUE(lines[0].contains(path) && lines[0].contains(reason)) << lines[0].toStdString();
      EXPECT_FALSE(lines[0].contains("JSON object")) << lines[0].toStdString();
      // A value can still be set for this run, but it never reaches the file.
      EXPECT_THROW(test::runTask(s.setString("device_id", "new-id")), StateError);
      EXPECT_EQ(s.getString("device_id"), QStringLiteral("new-id"));
    }
    EXPECT_EQ(contentOf(path), before);
    EXPECT_EQ(contentOf(path + ".corrupt"), "an older bad file");
    FilePreferenceStore reopened(path);
    EXPECT_EQ(reopened.getString("device_id"), QStringLiteral("6ba7b810-9dad-41d1-80b4-00c04fd430c8"));
    EXPECT_EQ(reopened.getBool("kill_switch"), true);
  }
}

// While alive, this thread is held to permission bits as any user is: root's power to pass
// them is taken out of the thread's effective set and given back at the end.
class PermissionBitsHold {
 public:
  PermissionBitsHold() {
    if (::geteuid() != 0) {
      _held = true;
      return;
    }
    if (::syscall(SYS_capget, &_header, _saved) != 0) return;
    __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
    std::copy(std::begin(_saved), std::end(_saved), lowered);
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    _held = _lowered = ::syscall(SYS_capset, &_header, lowered) == 0;
  }
  ~PermissionBitsHold() {
    if (_lowered) ::syscall(SYS_capset, &_header, _saved);
  }
  PermissionBitsHold(const PermissionBitsHold&) = delete;
  PermissionBitsHold& operator=(const PermissionBitsHold&) = delete;
  bool held() const { return _held; }

 private:
  __user_cap_header_struct _header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct _saved[_LINUX_CAPABILITY_U32S_3]{};
  bool _held = false;
  bool _lowered = false;
};

// A read the system refuses is one line with the path and the reason, and nothing is moved.
void expectRefusedRead(const QString& path, const char* reason) {
  test::QtMessageCapture log;
  PrivateJsonFile file(path);
  EXPECT_FALSE(file.load().has_value());
  const QStringList lines = log.lines();
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains(path) && lines[0].contains(reason)) << lines[0].toStdString();
  EXPECT_TRUE(QFileInfo::exists(path));
  EXPECT_FALSE(QFileInfo::exists(path + ".corrupt"));
}

TEST(PrivateFile, ADirectoryInItsPlaceIsARefusedRead) {
  QTemporaryDir dir;
  const QString path = dir.filePath("vpn-configurations.json");
  ASSERT_TRUE(QDir().mkpath(path));
  expectRefusedRead(path, "Is a directory");
}

TEST(PrivateFile, AFileWithoutPermissionIsARefusedRead) {
  QTemporaryDir dir;
  const QString path = dir.filePath("vpn-configurations.json");
  ASSERT_TRUE(writePrivateFile(path, R"({"configurations": []})"));
  ASSERT_TRUE(QFile::setPermissions(path, {}));
  const PermissionBitsHold hold;
  if (!hold.held()) GTEST_SKIP() << "this root process cannot give up reading through permissions";
  expectRefusedRead(path, "Permission denied");
}

TEST(FilePreferenceStore, APartialWriteFromACrashedProcessLeavesThePreviousFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath("preferences.json");
  {
    FilePreferenceStore s(path);
    test::runTask(s.setString("k", "old"));
  }
  const pid_t child = fork();
  if (child == 0) {
    // The writer dies half-way through the replacement, before it could commit.
    QSaveFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
      f.write("{\"k\": \"ne");
      f.flush();
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  FilePreferenceStore s(path);
  EXPECT_EQ(s.getString("k"), QStringLiteral("old"));
  EXPECT_FALSE(QFile::exists(path + ".corrupt"));
}

TEST(FilePreferenceStore, FailedWriteThrowsAndLeavesTheFileAlone) {
  QTemporaryDir dir;
  const QString path = dir.filePath("ro/preferences.json");
  FilePreferenceStore s(path);
  test::runTask(s.setString("k", "v1"));
  QFile::setPermissions(dir.filePath("ro"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  bool held = false;
  {
    const PermissionBitsHold hold;
    held = hold.held();
    if (held) {
      EXPECT_THROW(test::runTask(s.setString("k", "v2")), StateError);
      EXPECT_EQ(FilePreferenceStore(path).getString("k"), QStringLiteral("v1"));
    }
  }
  QFile::setPermissions(dir.filePath("ro"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  if (!held) GTEST_SKIP() << "this root process cannot give up writing through permissions";
}

TEST(PrivateFile, AWriteTheFileSystemRefusesLeavesThePreviousFileAndOneLine) {
  QTemporaryDir dir;
  const QString path = dir.filePath("vpn-configurations.json");
  const QByteArray previous = R"({"configurations": []})";
  ASSERT_TRUE(writePrivateFile(path, previous));
  const QByteArray next(1600, 'x');  // more than the file system will take
  {
    FileSizeLimit full(512);
    test::QtMessageCapture log;
    EXPECT_FALSE(writePrivateFile(path, next));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(path)) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains("xxxx")) << lines[0].toStdString();
  }
  EXPECT_EQ(contentOf(path), previous.toStdString());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"vpn-configurations.json"})
      << "the unfinished copy was left behind";
  ASSERT_TRUE(writePrivateFile(path, next));
  EXPECT_EQ(contentOf(path), next.toStdString());
}

TEST(FilePreferenceStore, AFullDiskKeepsTheFileAndTheValuesAndTheNextChangeWritesThemAll) {
  QTemporaryDir dir;
  const QString path = dir.filePath("preferences.json");
  FilePreferenceStore s(path);
  test::runTask(s.setString("device_id", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"));
  test::runTask(s.setBool("kill_switch", true));
  const std::string before = contentOf(path);
  {
    FileSizeLimit full(before.size() + 64);
    EXPECT_THROW(test::runTask(s.setString("split_tunnel_note", QString(1600, 'n'))), StateError);
  }
  EXPECT_EQ(contentOf(path), before);
  EXPECT_EQ(FilePreferenceStore(path).getString("device_id"), s.getString("device_id"));
  EXPECT_EQ(s.getString("split_tunnel_note"), QString(1600, 'n')) << "the store forgot the value";

  test::runTask(s.setBool("ad_block", true));
  FilePreferenceStore reopened(path);
  EXPECT_EQ(reopened.getString("split_tunnel_note"), QString(1600, 'n'));
  EXPECT_EQ(reopened.getBool("ad_block"), true);
  EXPECT_EQ(reopened.getBool("kill_switch"), true);
}

TEST(MemoryPreferenceStore, HeldAndFailingWrites) {
  MemoryPreferenceStore s;
  s.holdWrites(true);
  bool done = false;
  auto t = [](MemoryPreferenceStore& st, bool& d) -> QCoro::Task<void> {
    co_await st.setBool("x", true);
    d = true;
  }(s, done);
  EXPECT_EQ(s.getBool("x"), true);  // the view changes at once
  EXPECT_FALSE(done);
  s.releaseWrites();
  EXPECT_TRUE(done);
  s.holdWrites(false);
  s.failNextWrites(1);
  EXPECT_THROW(test::runTask(s.setInt("y", 2)), StateError);
  EXPECT_NO_THROW(test::runTask(s.setInt("y", 3)));
  EXPECT_EQ(s.writeCount(), 3);
}

}  // namespace
}  // namespace zorv
