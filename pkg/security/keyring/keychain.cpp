/*
 * Keeps all credentials in one JSON document and replaces the whole file on a change. Set and
 * Delete go through Update, which checks the directory, takes a lock, loads the entries, changes
 * them in memory and passes the new text to Save. Get takes no lock: the rename in Save is atomic,
 * so a reader sees either the old document or the new one, not a half-written one. System failures
 * become error values through errno, and exceptions from parsing are caught in Load.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "pkg/security/keyring/keyring.h"

namespace kova::security::keyring {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

struct Entry {
  std::string target, label, user, secret;
};

// Call this straight after the failed call. It reads errno before it builds the message, as
// formatting may change errno.
errors::error SystemError(std::string_view what, const fs::path& path) {
  const std::error_code code(errno, std::generic_category());
  return errors::System(fmt::format("keyring: {} {}", what, path.string()), code);
}

// Closes a descriptor on the way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor does not close it a second
  // time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string Field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) throw std::invalid_argument(fmt::format("missing text \"{}\"", key));
  return std::string(v->as_string());
}

// A missing list or field throws instead of being skipped. Load turns that into an error, and
// Update then stops before Save, so a malformed store is not overwritten.
std::vector<Entry> Parse(const std::string& text) {
  std::vector<Entry> entries;
  const json::value doc = json::parse(text);
  for (const auto& item : doc.as_object().at("credentials").as_array()) {
    const auto& o = item.as_object();
    entries.push_back({Field(o, "target"), Field(o, "label"), Field(o, "user"), Field(o, "secret")});
  }
  return entries;
}

// Writes just these five members, so anything else an entry held in the file is gone after the
// next change.
std::string Serialize(const std::vector<Entry>& entries) {
  json::array list;
  for (const auto& e : entries) {
    list.push_back(json::object{
        {"type", "generic"}, {"target", e.target}, {"label", e.label}, {"user", e.user}, {"secret", e.secret}});
  }
  return json::serialize(json::object{{"credentials", std::move(list)}}) + "\n";
}

// A write may take fewer bytes than asked for, so the loop goes on from where the last one ended;
// a call interrupted by a signal is repeated.
errors::error WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code code(errno, std::generic_category());
      return errors::System("keyring: write", code);
    }
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

// Holds no open file and no cached entries, so instances on the same file see each other's
// changes.
class keychain final : public Keyring {
 public:
  // A bare file name has an empty parent, and "." stands in for it so that stat and open get a
  // usable path. dir_ is computed from file_, which must stay declared first.
  explicit keychain(fs::path file)
      : file_(std::move(file)), dir_(file_.parent_path().empty() ? "." : file_.parent_path()) {}

  errors::Result<Credential> Get(std::string_view service) const override {
    auto entries = Load();
    if (!entries) return entries.err();
    const std::string target = Target(service);
    for (auto& e : *entries) {
      // An entry with the right target but another label is passed over, and the caller gets the
      // same empty credential as for a missing one.
      if (e.target == target && e.label == kLabel) return Credential{std::move(e.user), std::move(e.secret)};
    }
    return Credential{};
  }

  errors::error Set(std::string_view service, std::string_view user, std::string_view secret) const override {
    return Update([&](std::vector<Entry>& entries) {
      // Removal goes by target alone, whatever the label, so the new entry is the only one left
      // for this service.
      Remove(entries, Target(service));
      entries.push_back({Target(service), std::string(kLabel), std::string(user), std::string(secret)});
      return true;
    });
  }

  errors::error Delete(std::string_view service) const override {
    // When nothing was removed the change reports false, and Update leaves the file unwritten.
    return Update([&](std::vector<Entry>& entries) { return Remove(entries, Target(service)); });
  }

 private:
  static bool Remove(std::vector<Entry>& entries, const std::string& target) {
    return std::erase_if(entries, [&](const Entry& e) { return e.target == target; }) > 0;
  }

  errors::Result<std::vector<Entry>> Load() const {
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return std::vector<Entry>{};
      return SystemError("open", file_);
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError("read", file_);
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    try {
      return Parse(text);
    } catch (const std::exception& e) {
      return errors::New(fmt::format("keyring: {} is malformed: {}", file_.string(), e.what()));
    }
  }

  // Runs `change` on the entries under the store's lock and writes them when it reports a change.
  template <class F>
  errors::error Update(F change) const {
    if (auto err = PrepareDir()) return err;
    // The lock lies on a file of its own because Save replaces the store: a lock on the old store
    // file would not stop a writer that opens the new one. Closing the descriptor on return
    // releases it.
    Fd lock(::open((file_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return SystemError("open lock of", file_);
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return SystemError("lock", file_);
    }
    // Loading must come after locking. Two writers starting from the same entries would each save
    // their own change, and the later rename would drop the earlier one.
    auto entries = Load();
    if (!entries) return entries.err();
    if (!change(*entries)) return nullptr;
    return Save(Serialize(*entries));
  }

  // Runs before the lock is taken, since the lock file lies in this directory.
  errors::error PrepareDir() const {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) {
      if (errno != ENOENT) return SystemError("stat", dir_);
      std::error_code ec;
      fs::create_directories(dir_.parent_path(), ec);
      if (ec) return errors::New(fmt::format("keyring: create {}: {}", dir_.parent_path().string(), ec.message()));
      // Made closed from the start: another writer must never find it open to others.
      if (::mkdir(dir_.c_str(), 0700) == 0) {
        // The umask can take bits away from the mode given to mkdir: with umask 0200 the directory
        // would start as 0500, and its owner could create no file in it.
        if (::chmod(dir_.c_str(), 0700) != 0) return SystemError("chmod", dir_);
        return nullptr;
      }
      // Another process may have made the directory since the first stat. It is then examined
      // again and must pass the same checks as an older one.
      if (errno != EEXIST) return SystemError("create", dir_);
      if (::stat(dir_.c_str(), &st) != 0) return SystemError("stat", dir_);
    }
    if (!S_ISDIR(st.st_mode)) return errors::New(fmt::format("keyring: {} is not a directory", dir_.string()));
    // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0.
    if ((st.st_mode & 077) != 0) {
      return errors::New(fmt::format("keyring: directory {} must not be open to group or others (mode {:o})",
                                     dir_.string(), st.st_mode & 0777));
    }
    return nullptr;
  }

  // Writes a temporary file beside the store, syncs it and renames it over the store.
  errors::error Save(const std::string& data) const {
    std::string tmp = file_.string() + ".XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return SystemError("create temporary file for", file_);
    errors::error err = ::fchmod(fd.get(), 0600) != 0 ? SystemError("chmod", tmp) : WriteAll(fd.get(), data);
    // The data must reach the disk before the rename, or a crash could leave the store's name on
    // an incomplete file. Each step here runs only if those before it succeeded.
    if (!err && ::fsync(fd.get()) != 0) err = SystemError("sync", tmp);
    if (!err && ::close(fd.release()) != 0) err = SystemError("close", tmp);
    if (!err && ::rename(tmp.c_str(), file_.c_str()) != 0) err = SystemError("rename over", file_);
    if (err) {
      ::unlink(tmp.c_str());
      return err;
    }
    // Syncing the directory makes the rename itself last through a crash. An error here is
    // reported although the new store is already in place.
    Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return SystemError("sync directory", dir_);
    return nullptr;
  }

  fs::path file_;
  fs::path dir_;
};

}  // namespace

std::string Target(std::string_view service) { return fmt::format("https://{}", service); }

KeyringPtr New(fs::path file) { return std::make_shared<keychain>(std::move(file)); }

}  // namespace kova::security::keyring
