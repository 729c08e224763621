/*
 * Runs the file store against a real directory under the system's temporary path. The tests cover
 * lookups, replacement and removal, file modes, refused directories and malformed files, and end
 * with several threads writing at once. Many of them make a new instance on the same file, which
 * shows that the state lives in the file and not in the object.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/security/keyring/keyring.h"

namespace kova::security::keyring {
namespace {

namespace fs = std::filesystem;

// Gives each test a root directory of its own. The store directory below it is only named, not
// created, so that the store has to make it or a test can set it up with chosen modes.
class KeyringTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kova-keyring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "store";
    file_ = dir_ / "credentials.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  void WriteFile(const std::string& text) {
    fs::create_directories(dir_);
    // The store refuses a directory open to group or others, which the usual umask would leave
    // here.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    // The stream is a temporary, so it is flushed and closed by the end of the statement.
    std::ofstream(file_) << text;
  }
  std::string ReadFile() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_, dir_, file_;
};

TEST_F(KeyringTest, MissingFileMeansNoEntry) {
  auto ring = New(file_);
  auto got = ring->Get("kva");
  ASSERT_TRUE(got.ok()) << errors::Text(got.err());
  EXPECT_EQ(got->user, "");
  EXPECT_EQ(got->secret, "");
  EXPECT_EQ(ring->Delete("kva"), nullptr);
  // Deleting from an empty store changes nothing and so must not create the file.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(KeyringTest, CreateReplaceReadDelete) {
  auto ring = New(file_);
  ASSERT_EQ(ring->Set("kva", "admin", "first passphrase"), nullptr);
  ASSERT_EQ(ring->Set("other", "someone", "other secret"), nullptr);
  // Quotes, a newline, a backslash and a non-ASCII letter must survive the JSON escaping. The
  // literal is split because the 'c' after \xa9 would otherwise be read as another hexadecimal
  // digit.
  ASSERT_EQ(ring->Set("kva", "admin2",
                      "s\xc3\xa9"
                      "cret \"quoted\"\n\\"),
            nullptr);

  auto got = New(file_)->Get("kva").value();
  EXPECT_EQ(got.user, "admin2");
  EXPECT_EQ(got.secret,
            "s\xc3\xa9"
            "cret \"quoted\"\n\\");
  auto text = ReadFile();
  // The first and last finds are at the same place only when there is no second entry. The closing
  // quote keeps longer service names from matching.
  EXPECT_EQ(text.find("https://kva\""), text.rfind("https://kva\"")) << "one entry per target";
  EXPECT_NE(text.find("\"label\":\"Kova\""), std::string::npos);

  ASSERT_EQ(ring->Delete("kva"), nullptr);
  EXPECT_EQ(ring->Get("kva").value().user, "");
  EXPECT_EQ(ring->Get("other").value().secret, "other secret");
  EXPECT_EQ(ring->Get("kv").value().user, "") << "targets match exactly";
}

TEST_F(KeyringTest, OwnerOnlyModesAndNoTemporaryFilesLeft) {
  ASSERT_EQ(New(file_)->Set("kva", "admin", "secret"), nullptr);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(file_), 0600u);
  // The second Set puts a new file in place of the first, so the mode has to be right again.
  ASSERT_EQ(New(file_)->Set("kva", "admin", "secret2"), nullptr);
  EXPECT_EQ(Mode(file_), 0600u);
  for (const auto& e : fs::directory_iterator(dir_)) {
    // The lock file stays for later writers; a forgotten temporary file would show up under a
    // third name.
    auto name = e.path().filename().string();
    EXPECT_TRUE(name == "credentials.json" || name == "credentials.json.lock") << name;
  }
}

TEST_F(KeyringTest, RefusesDirectoryOpenToOthers) {
  fs::create_directories(dir_);
  // This makes mode 0741: reading for the group or entering for others is each enough for a
  // refusal.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  EXPECT_NE(New(file_)->Set("kva", "admin", "secret"), nullptr);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(KeyringTest, EntryWithoutLabelIsNotFound) {
  // Get compares the label and finds nothing, while Set goes by the target and replaces this
  // entry.
  WriteFile(R"({"credentials":[{"type":"generic","target":"https://kva","label":"Other","user":"u","secret":"s"}]})");
  auto ring = New(file_);
  EXPECT_EQ(ring->Get("kva").value().user, "");
  ASSERT_EQ(ring->Set("kva", "admin", "secret"), nullptr);
  EXPECT_EQ(ring->Get("kva").value().user, "admin");
  EXPECT_EQ(ReadFile().find("Other"), std::string::npos) << "Set replaces the entry with the same target";
}

TEST_F(KeyringTest, MalformedFileIsAnErrorAndIsKept) {
  // In turn: no JSON at all, no list, an entry with missing fields, and a target that is a number.
  const std::string cases[] = {"not json", "{}", R"({"credentials":[{"target":"https://kva"}]})",
                               R"({"credentials":[{"target":1,"label":"Kova","user":"u","secret":"s"}]})"};
  for (const auto& text : cases) {
    WriteFile(text);
    auto ring = New(file_);
    EXPECT_FALSE(ring->Get("kva").ok()) << text;
    EXPECT_NE(ring->Set("kva", "admin", "secret"), nullptr) << text;
    // Set fails while loading, before anything is saved, so the text must be unchanged to the
    // byte.
    EXPECT_EQ(ReadFile(), text);
  }
}

TEST_F(KeyringTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // Each thread has its own instance, so only the lock on the file keeps them apart. Thread i
    // writes five names from i * 5 on: thread 7 writes svc35 to svc39, and together they make the
    // 40 read back below.
    writers.emplace_back([this, i] {
      auto ring = New(file_);
      for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(ring->Set("svc" + std::to_string(i * 5 + j), "user", "secret"), nullptr);
      }
    });
  }
  for (auto& t : writers) t.join();
  auto ring = New(file_);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(ring->Get("svc" + std::to_string(k)).value().user, "user") << k;
}

}  // namespace
}  // namespace kova::security::keyring
